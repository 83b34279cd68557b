# The classic route: S from calcNormS() of the inputs (regularised:
# [D_i; sqrt(pi) F]) and its non-symmetric eigenproblem, in z coordinates.
# Returns new_eigen_step(), as orthogonal_eigen(). The inputs are read whole
# in this process (calcNormS() needs them all here), through run_jobs() so
# that a failing read is named as in the other passes.
gram_eigen <- function(f, inputs, settings) {
  reads <- run_jobs(start_workers(list(progress = settings$progress)), inputs$items, read_whole,
                    what = "reading")
  dense <- Map(`/`, reads, f$input_scale)
  n <- settings$n
  if (settings$weight > 0) {
    Fm <- sqrt(settings$weight) * factor_times(f, diag(n))
    dense <- lapply(dense, function(d) rbind(d, Fm))
  }
  e <- real_eigen(S <- gram_s(unname(dense), n))
  rm(dense)
  check_gram_range(e$values, settings$lambda_max)
  Z <- unit_columns(factor_t_solve(f, e$vectors))
  # T = F^-T S F', with S F' = (F S')'.
  T_z <- factor_t_solve(f, t(factor_times(f, t(S))))
  if (!all(is.finite(T_z)) || !all(is.finite(Z))) {
    gram_error(sprintf("its eigenvalues reach %.3g, and S in the coordinates of the stacked factor is beyond the range of doubles",
                       max(abs(e$values))))
  }
  new_eigen_step(values = e$values, Z = Z, T_z = T_z, S = S,
       # The near-null space of T - lambda I is well conditioned even where a
       # non-symmetric eigen()'s vectors for a repeated eigenvalue are close to
       # parallel. A group whose eigenvalues are not all tied takes it for each
       # value of its own: around their mean, other eigenvalues can lie nearer
       # than some of the group's.
       space = function(Z, k, lambda) {
         near_null <- function(value, m) {
           sv <- svd(T_z - diag(value, n), nu = 0L)
           sv$v[, seq.int(n - m + 1L, n), drop = FALSE]
         }
         tie <- eigen_groups(lambda, tie_tol)
         if (max(tie) == 1L) return(near_null(mean(lambda), length(k)))
         P <- do.call(cbind, lapply(unique(tie), function(t) near_null(mean(lambda[tie == t]), sum(tie == t))))
         # The spaces of distinct eigenvalues of the symmetric T are
         # orthogonal; to rounding, made so. Far from it (rounding has made
         # T far from symmetric, as with complex eigenvalues), the one around
         # the mean is all there is.
         if (max(abs(crossprod(P) - diag(ncol(P)))) < part_cut) symmetric_orthonormal(P)
         else near_null(mean(lambda), length(k))
       },
       dual_of = function(Z) {
         # Eigenvectors of a non-symmetric S that doubles cannot tell apart.
         inv <- tryCatch(solve(Z), error = function(e) NULL)
         if (is.null(inv) || !all(is.finite(inv))) {
           gram_error("the eigenvectors of S are linearly dependent in double precision")
         }
         t(inv)
       })
}

# eigen() of a non-symmetric matrix, real parts kept: imaginary parts up to
# gram_slack times the largest |eigenvalue| are rounding, larger ones a
# warning.
real_eigen <- function(S) {
  e <- eigen(S)
  if (is.complex(e$values)) {
    im <- max(abs(Im(e$values)))
    if (im > gram_slack * max(Mod(e$values))) {
      imaginary_warning(im, max(Mod(e$values)))
    }
    e$values <- Re(e$values)
    e$vectors <- Re(e$vectors)
  }
  e
}

# calcNormS() for the classic route. Its failures (a Gram matrix singular in
# double precision, where the orthogonal route is not) are raised as this
# package's own, naming the setting that leads to them; the native console
# line goes into the message.
gram_s <- function(dense, n) {
  out <- NULL
  utils::capture.output(type = "message", out <- tryCatch(
    list(S = calcNormS(dense, n)),
    error = function(e) list(failure = conditionMessage(e))))
  if (is.null(out$failure) && !all(is.finite(out$S))) {
    out$failure <- "S has infinite or missing values (a Gram matrix over- or underflows)"
  }
  if (!is.null(out$failure)) gram_error(out$failure)
  out$S
}

# The eigenvalues lie in [1, lambda_max] in exact arithmetic; the classic
# route's rounding, which grows with the square of the condition numbers, can
# take them far outside.
check_gram_range <- function(values, lambda_max) {
  slack <- gram_slack * max(1, abs(values))
  if (any(values < 1 - slack) || any(values > lambda_max + slack)) {
    gram_range_warning(min(values), max(values), lambda_max)
  }
}
