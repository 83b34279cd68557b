# Scaling of the inputs (argument `scale` of hogsvd()): input i is divided by
# a factor c_i taken from its reduced piece, since the piece of D_i / c_i is
# the piece of D_i divided by c_i and both have the same Frobenius norm. The
# data are not copied: passes that read an input again apply 1 / c_i to what
# they compute from it.

scale_rules <- c("none", "frobenius", "rows")

# The factor of each input: 1, its Frobenius norm, or the square root of its
# number of rows (those kept, with na = "omit"). An input of zeros keeps 1
# (its rank check names it).
input_scales <- function(pieces, inputs, rule) {
  rows <- vapply(seq_along(pieces), function(i) {
    nrow(inputs$items[[i]]$m) - length(pieces[[i]]$omitted)
  }, integer(1L))
  out <- switch(rule,
    none = rep(1, length(rows)),
    rows = sqrt(pmax(rows, 1L)),
    frobenius = vapply(pieces, function(p) frobenius_norm(p$piece), numeric(1L)))
  out[!is.finite(out) | out == 0] <- 1
  names(out) <- inputs$labels
  out
}

scale_pieces <- function(pieces, scales) {
  for (i in seq_along(pieces)) {
    if (scales[i] != 1) pieces[[i]]$piece <- pieces[[i]]$piece / scales[i]
  }
  pieces
}

frobenius_norm <- function(X) if (length(X)) sqrt(sum(col_norms(X)^2)) else 0

# The factor the rule gives a data set X = B V' (B = X V^-T, as project()
# computes it, NA in the rows left out) of `rows` rows, from B alone. B may be
# on disk: X is rebuilt a block of `size` rows at a time, the Frobenius norm
# combined from the blocks' column lengths (no square of a large entry).
projection_scale <- function(rule, B, v, rows, size) {
  switch(rule,
    none = 1,
    rows = sqrt(max(rows, 1L)),
    frobenius = {
      lengths <- block_reduce(input_handle(B, NULL, "`newdata`", na = "omit"), size,
                              function(acc, b, at) c(acc, col_norms(tcrossprod(b, v))))
      top <- if (length(lengths)) col_norms(matrix(lengths)) else 0
      if (top == 0) 1 else top
    })
}
