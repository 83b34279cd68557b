# What the sweeps share: the package, and their options (--name=value, the
# last one given wins; --quick).
suppressPackageStartupMessages({
  library(methods)
  library(tarnwick)
})

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[length(hit)]) else default
}
quick <- "--quick" %in% args
