# Installs what building, testing and checking tarnwick need, when it is
# missing: the R packages DESCRIPTION names (Imports, LinkingTo, Suggests) and
# pandoc, which building the vignette needs; with --check also what
# R CMD check --as-cran runs: qpdf, tidy and a small LaTeX set for the PDF
# manual (tools/cran-check.sh sets its font so that the 500 MB
# texlive-fonts-extra is not needed); with --also=PKG,... those R packages too.
#
#   Rscript tools/install-deps.R [--check] [--also=PKG,...]
#
# As root with apt: Debian's r-cran-* and r-bioc-* builds (no compiling; only
# for Debian's own R, whose library they install into) and the system tools.
# Otherwise, and for packages Debian lacks: CRAN, into the user library when
# not root. What CRAN does not have either is Bioconductor's: without apt it
# needs BiocManager (install.packages("BiocManager")); when that is not
# installed, such Suggests (and --also packages) are skipped with a message
# (the tests that use them skip; R CMD check stops without them). The PDF
# manual is tried with tools/pdf-manual.sh; when it cannot be typeset and
# apt cannot help, a message says so and tools/cran-check.sh checks without
# it. Prints nothing when everything is there; stops when something else
# could not be installed.
args <- commandArgs(trailingOnly = TRUE)
check_tools <- "--check" %in% args
# This file, named by Rscript as --file=PATH and by R -f PATH as two arguments.
script <- sub("(?s)^.*?(?:--file=|\n-f\n)([^\n]*).*$", "\\1", paste(commandArgs(FALSE), collapse = "\n"), perl = TRUE)
here <- dirname(normalizePath(script))
desc <- read.dcf(file.path(here, "..", "DESCRIPTION"))
also <- unlist(strsplit(sub("^--also=", "", grep("^--also=", args, value = TRUE)), ","))

fields <- intersect(c("Depends", "Imports", "LinkingTo", "Suggests"), colnames(desc))
deps <- lapply(fields, function(f) trimws(gsub("\\s+", " ", strsplit(desc[1, f], ",")[[1]])))
# --also packages are wanted as Suggests are: skipped with a message when they cannot be had.
deps <- c(deps, list(also))
fields <- c(fields, "Suggests")
wanted <- data.frame(spec = unlist(deps), suggested = rep(fields == "Suggests", lengths(deps)))
wanted$name <- sub(" ?\\(.*", "", wanted$spec)
wanted$min <- ifelse(grepl(">=", wanted$spec), sub(".*>= ?([^)]*)\\).*", "\\1", wanted$spec), NA)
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
if (check_tools) tools_needed <- c(tools_needed, qpdf = "qpdf", tidy = "tidy")
tex_debs <- c("texlive-latex-base", "texlive-latex-recommended", "texlive-fonts-recommended")
# NULL when the manual can be typeset here, else why not. R_RD4PDF as
# tools/cran-check.sh sets it: R's own default, which R puts in the
# environment, asks for Inconsolata.
manual_problem <- function() {
  out <- suppressWarnings(system2("bash", shQuote(file.path(here, "pdf-manual.sh")),
                                  stdout = TRUE, stderr = TRUE, env = "R_RD4PDF=times,hyper"))
  if (is.null(attr(out, "status"))) NULL else paste(out, collapse = " ")
}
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
if (check_tools) {
  why <- manual_problem()
  if (!is.null(why) && apt) {
    apt_install(tex_debs)
    why <- manual_problem()
  }
  if (!is.null(why))
    say("no PDF manual here, ", why, " (apt-get install ", paste(tex_debs, collapse = " "),
        "); tools/cran-check.sh checks without it")
}

# Debian names a package r-cran-* or r-bioc-* after where it comes from.
if (apt && debian_r && length(missing_pkgs()))
  apt_install(as.vector(outer(c("r-cran-", "r-bioc-"), tolower(missing_pkgs()), paste0)))

repos <- getOption("repos")
if (is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@") repos["CRAN"] <- "https://cloud.r-project.org"
options(repos = repos)
not_on_cran <- character()
if (length(missing_pkgs())) {
  not_on_cran <- setdiff(missing_pkgs(), rownames(available.packages(repos = repos["CRAN"])))
}
m <- setdiff(missing_pkgs(), not_on_cran)
if (length(m)) {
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

m <- intersect(missing_pkgs(), not_on_cran)
skipped <- character()
if (length(m)) {
  if (requireNamespace("BiocManager", quietly = TRUE)) {
    say("from Bioconductor: ", paste(m, collapse = ", "))
    BiocManager::install(m, update = FALSE, ask = FALSE, quiet = TRUE)
  } else {
    skipped <- intersect(m, wanted$name[wanted$suggested])
    say("skipped ", paste(skipped, collapse = ", "), ": not on CRAN; Bioconductor packages ",
        "need BiocManager (install.packages(\"BiocManager\"), then BiocManager::install(c(",
        paste0('"', skipped, '"', collapse = ", "), ")))",
        if (any(!skipped %in% also)) "; the tests that use them skip, R CMD check needs them")
  }
}

m <- setdiff(missing_pkgs(), skipped)
if (length(m)) stop("could not install: ", paste(m, collapse = ", "))
