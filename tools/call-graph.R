# Lists the pairs of files in R/ that call each other: file A uses a
# function defined in B, and B one defined in A. Run from the package's
# top folder: Rscript tools/call-graph.R (prints "no file pairs call each
# other" or one pair a line, with the functions each side uses).
files <- list.files("R", pattern = "[.]R$", full.names = TRUE)
exprs <- lapply(files, function(f) as.list(parse(f, keep.source = FALSE)))
names(exprs) <- basename(files)
assigned <- function(e) {
  is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]]) &&
    is.call(e[[3L]]) && identical(e[[3L]][[1L]], as.name("function"))
}
defined <- lapply(exprs, function(es) vapply(Filter(assigned, es), function(e) as.character(e[[2L]]), ""))
# The names in an expression, the defaults of arguments too (all.names()
# does not look into a function's formals).
names_in <- function(e) {
  if (is.name(e)) return(as.character(e))
  if (is.call(e) || is.pairlist(e) || is.list(e)) return(unlist(lapply(as.list(e), names_in)))
  character(0L)
}
used <- lapply(exprs, function(es) unique(unlist(lapply(es, names_in))))
uses <- function(a, b) intersect(used[[a]], defined[[b]])
pairs <- character(0L)
for (a in names(exprs)) for (b in names(exprs)) {
  if (a < b && length(uses(a, b)) && length(uses(b, a))) {
    pairs <- c(pairs, sprintf("%s <-> %s: %s uses %s; %s uses %s", a, b, a, toString(uses(a, b)), b,
                              toString(uses(b, a))))
  }
}
if (length(pairs)) writeLines(pairs) else writeLines("no file pairs call each other")
