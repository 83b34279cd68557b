# Installs what building, testing and checking tarnwick need, when it is
# missing: the R packages DESCRIPTION names (Imports, LinkingTo, Suggests) and
# pandoc, which building the vignette needs; with --check also what
# R CMD check --as-cran runs: qpdf, tidy and a small LaTeX set for the PDF
# manual (tools/cran-check.sh sets its font so that the 500 MB
# texlive-fonts-extra is not needed).
#
#   Rscript tools/install-deps.R [--check]
#
# As root with apt: Debian's r-cran-* and r-bioc-* builds (no compiling; only
# for Debian's own R, whose library they install into) and the system tools.
# Otherwise, and for packages Debian lacks: CRAN, into the user library when
# not root. Bioconductor packages are not on CRAN: without apt they need
# BiocManager (install.packages("BiocManager")); when it is not installed
# they are skipped with a message (they are optional; the tests that use them
# skip). Prints nothing when everything is there; stops when something
# needed could not be installed.
args <- commandArgs(trailingOnly = TRUE)
check_tools <- "--check" %in% args
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
desc <- read.dcf(file.path(dirname(normalizePath(script)), "..", "DESCRIPTION"))

# DESCRIPTION does not say where a package comes from.
bioc <- c("SummarizedExperiment", "DelayedArray", "HDF5Array", "BiocParallel")

deps <- unlist(strsplit(desc[1, intersect(c("Depends", "Imports", "LinkingTo", "Suggests"),
                                          colnames(desc))], ","))
deps <- trimws(gsub("\\s+", " ", deps))
wanted <- data.frame(name = sub(" ?\\(.*", "", deps),
                     min = ifelse(grepl(">=", deps), sub(".*>= ?([^)]*)\\).*", "\\1", deps), NA))
wanted <- wanted[!duplicated(wanted$name) &
                 !wanted$name %in% c("R", rownames(installed.packages(priority = "base"))), ]

missing_pkgs <- function() {
  ok <- vapply(seq_len(nrow(wanted)), function(i) {
    path <- find.package(wanted$name[i], quiet = TRUE)
    length(path) > 0 && (is.na(wanted$min[i]) ||
      package_version(read.dcf(file.path(path[1], "DESCRIPTION"), "Version")[1]) >=
        package_version(wanted$min[i]))
  }, logical(1))
  wanted$name[!ok]
}
tools_needed <- c(pandoc = "pandoc")
if (check_tools) tools_needed <- c(tools_needed, qpdf = "qpdf", tidy = "tidy",
  pdflatex = "texlive-latex-base texlive-latex-recommended texlive-fonts-recommended")
missing_tools <- function() names(tools_needed)[!nzchar(Sys.which(names(tools_needed)))]

say <- function(...) message("install-deps: ", ...)
root <- Sys.info()[["effective_user"]] == "root"
apt <- root && nzchar(Sys.which("apt-get"))
# Debian's R packages go into /usr/lib/R/site-library, which only Debian's R reads.
debian_r <- normalizePath(R.home()) == "/usr/lib/R"

apt_updated <- FALSE
apt_install <- function(debs) {
  if (!apt_updated) {
    if (system2("apt-get", c("update", "-qq"), stdout = FALSE, stderr = FALSE) != 0)
      stop("apt-get update failed")
    apt_updated <<- TRUE
  }
  known <- debs[vapply(debs, function(d)
    system2("apt-cache", c("show", "-q", d), stdout = FALSE, stderr = FALSE) == 0, logical(1))]
  if (!length(known)) return(invisible())
  say("apt-get install ", paste(known, collapse = " "))
  log <- tempfile()
  status <- system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", known),
                    stdout = log, stderr = log, env = "DEBIAN_FRONTEND=noninteractive")
  if (status != 0) {
    writeLines(tail(readLines(log), 20))
    stop("apt-get install failed")
  }
}

if (apt && length(missing_tools()))
  apt_install(unlist(strsplit(tools_needed[missing_tools()], " ")))
if (length(missing_tools()))
  say("not installed: ", paste(missing_tools(), collapse = ", "),
      " (apt-get install ", paste(tools_needed[missing_tools()], collapse = " "), ")")

if (apt && debian_r && length(missing_pkgs())) {
  m <- missing_pkgs()
  apt_install(paste0(ifelse(m %in% bioc, "r-bioc-", "r-cran-"), tolower(m)))
}

m <- setdiff(missing_pkgs(), bioc)
if (length(m)) {
  repos <- getOption("repos")
  if (is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@") repos["CRAN"] <- "https://cloud.r-project.org"
  options(repos = repos)
  lib <- .libPaths()[file.access(.libPaths(), 2) == 0][1]
  if (is.na(lib)) {
    # Without a writable library install.packages() would ask, and there may be no one to answer.
    lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  # fs (under testthat and rmarkdown) then builds its own libuv rather than needing libuv1-dev.
  if (!nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) Sys.setenv(USE_BUNDLED_LIBUV = "1")
  say("from CRAN into ", lib, ": ", paste(m, collapse = ", "))
  install.packages(m, lib = lib, quiet = TRUE, Ncpus = max(1L, parallel::detectCores(), na.rm = TRUE))
}

m <- intersect(missing_pkgs(), bioc)
if (length(m)) {
  if (requireNamespace("BiocManager", quietly = TRUE)) {
    say("from Bioconductor: ", paste(m, collapse = ", "))
    BiocManager::install(m, update = FALSE, ask = FALSE, quiet = TRUE)
  } else {
    say("skipped the Bioconductor packages ", paste(m, collapse = ", "),
        ": they need BiocManager (install.packages(\"BiocManager\"), then ",
        "BiocManager::install(c(", paste0('"', m, '"', collapse = ", "), "))); ",
        "the tests that use them skip, R CMD check needs them")
  }
}

m <- setdiff(missing_pkgs(), if (!requireNamespace("BiocManager", quietly = TRUE)) bioc)
if (length(m)) stop("could not install: ", paste(m, collapse = ", "))
