# What the benchmark scripts share: their options, where they are, and how a
# child R is pointed at one BLAS build. Sourced by each script once it knows
# its own path, `script_path`.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}
flag <- function(name) paste0("--", name) %in% args

quick <- flag("quick")
role <- opt("role", "driver")

bench_dir <- dirname(script_path)
rscript <- file.path(R.home("bin"), "Rscript")

multiarch <- "/usr/lib/x86_64-linux-gnu"
blas_dirs <- list(
  "reference" = file.path(multiarch, c("blas", "lapack")),
  "openblas-pthread" = file.path(multiarch, "openblas-pthread"),
  "openblas-openmp" = file.path(multiarch, "openblas-openmp")
)

# Debian's R prepends R_LD_LIBRARY_PATH (default: the system library
# directory, where the BLAS alternative lives) to LD_LIBRARY_PATH, so both
# are set to put the chosen build first.
blas_env <- function(blas) {
  dirs <- paste(blas_dirs[[blas]], collapse = ":")
  c(paste0("LD_LIBRARY_PATH=", dirs),
    paste0("R_LD_LIBRARY_PATH=", dirs, ":", R.home("lib"), ":", multiarch))
}

# This process's resident figures (Linux): a field of /proc/self/status in
# MB, and VmHWM reset to the current resident set (Linux 4.0 and later).
status_mb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak <- function() writeLines("5", "/proc/self/clear_refs")
