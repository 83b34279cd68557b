# Installs the R packages that building, testing and checking tarnwick need,
# when they are missing: Debian's r-cran-* builds where apt can be used (fast,
# no compiling), CRAN otherwise.
needed <- c("Rcpp", "RcppArmadillo", "testthat", "knitr", "rmarkdown")
missing <- function() needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]

if (length(missing()) && Sys.info()[["effective_user"]] == "root" && nzchar(Sys.which("apt-get"))) {
  system2("apt-get", c("update", "-qq"))
  system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends",
                       paste0("r-cran-", tolower(missing()))),
          env = "DEBIAN_FRONTEND=noninteractive")
}
if (length(missing())) {
  if (!any(grepl("^https?://", getOption("repos")))) chooseCRANmirror(graphics = FALSE, ind = 1)
  install.packages(missing())
}
if (length(missing())) stop("could not install: ", paste(missing(), collapse = ", "))
