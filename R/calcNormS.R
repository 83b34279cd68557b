#' The S matrix of the higher-order GSVD
#'
#' Computes the balanced arithmetic mean of all pairwise quotients of the Gram
#' matrices \eqn{A_i = D_i^T D_i}{A_i = D_i' D_i} of \eqn{N}{N} data matrices,
#' \deqn{S = \frac{1}{N(N-1)} \sum_{i<j} (A_i A_j^{-1} + A_j A_i^{-1}),}{S = 1/(N(N-1)) sum_{i<j} (A_i A_j^-1 + A_j A_i^-1),}
#' the matrix whose eigenvectors are the shared right basis of the higher-order
#' generalized singular value decomposition. The Gram matrices and their
#' inverses, then the pair terms, are formed in parallel by an 'OpenMP' thread
#' team (see the section Threads for its size).
#'
#' `calcNormS()` is the low-level routine and passes its arguments to native
#' code as they are: it does not check that `n` matches the matrices, and its
#' failures are native errors (see below). [hogsvd()] builds the whole
#' decomposition on it, with argument checks and an S3 result.
#'
#' @param list A list of numeric matrices \eqn{D_1, \dots, D_N}{D_1, ..., D_N},
#'   each with `n` columns and of full column rank. Integer, logical, complex
#'   (real part) and raw matrices are converted to double. An object that is not
#'   a list is converted with [as.list()] (`NULL` gives the empty list; a symbol
#'   or a call is converted as data, not evaluated).
#' @param n The order of \eqn{S}{S}, the common number of columns: a single
#'   number, truncated to an integer.
#'
#' @return An `n` x `n` double matrix, without dimnames. It is in general not
#'   symmetric. With fewer than two matrices every element is `NaN` (0 / 0).
#'
#' @section Threads: The team has the 'OpenMP' runtime's default size: the
#'   environment variable `OMP_NUM_THREADS`, or else the number of
#'   processors, and never more than `OMP_THREAD_LIMIT`. The runtime reads
#'   these variables once, when it starts: when R starts if R itself is linked
#'   with the runtime (Debian's R is), otherwise when tarnwick is loaded.
#'   Setting them later with [Sys.setenv()] changes nothing, but the team size
#'   can still change inside a session: `RhpcBLASctl::omp_set_num_threads(k)`
#'   (package \pkg{RhpcBLASctl}) makes the following calls run with `k`
#'   members, and `RhpcBLASctl::omp_get_max_threads()` gives the current size.
#'   The result does not depend on the team size beyond the last bits of a
#'   floating-point sum. To cap every team of a session, as a shared machine
#'   or a check farm does, set `OMP_THREAD_LIMIT` before R starts (for
#'   example `OMP_THREAD_LIMIT=2 R CMD check tarnwick_*.tar.gz`); members
#'   beyond the units of work of a phase (\eqn{N}{N} Gram matrices, then
#'   \eqn{N(N-1)/2}{N(N-1)/2} pair terms) have nothing to do in it.
#'
#'   In a child process made by `fork()`, such as a worker of
#'   [parallel::mclapply()] or [parallel::mcparallel()], each phase runs on
#'   the calling thread alone: the runtime's worker threads belong to the
#'   parent and do not exist in the child, where a larger team would wait for
#'   them for ever. Results and errors are the same as in the parent. For
#'   several cores per worker, use a socket cluster
#'   ([parallel::makeCluster()]), whose workers are R processes of their own.
#'
#'   While a team of more than one member runs, each member's BLAS and LAPACK
#'   calls are kept from starting more threads than the cores can take; a
#'   member that works alone may use them all. With OpenBLAS built with
#'   pthreads, the BLAS thread count is shared out among the members with work
#'   for the time of each phase and set back to the user's value afterwards,
#'   also when the call fails or is interrupted. OpenBLAS built with 'OpenMP'
#'   runs single-threaded inside the team by itself, and a single-threaded
#'   BLAS needs nothing. There is nothing to set for the BLAS.
#'
#' @section Interrupts: A user interrupt (Ctrl-C, or Esc in the R GUIs) stops
#'   a call, whatever the team size, once each member has finished the unit of
#'   work it has under way (one Gram matrix with its inverse, or one pair
#'   term) and at most about a hundredth of a second later: the calling thread
#'   asks R for an interrupt between its own units and while it waits for the
#'   other members, and they stop at their next unit. The native memory of
#'   the call is freed and the BLAS thread setting put back first; then R's
#'   interrupt condition is signalled, as for an interrupt of R code, so
#'   `tryCatch(..., interrupt = )` sees it.
#'
#' @section Errors: Every failure is an R error whose condition has the classes
#'   of the native exception (for example `"Rcpp::not_a_matrix"`,
#'   `"std::logic_error"`, `"std::runtime_error"`, `"std::bad_alloc"`), then
#'   `"C++Error"`, `"error"` and `"condition"`. Among them: `"Not a matrix."`
#'   for an element without two dimensions; `"inv(): matrix seems singular"`
#'   for a Gram matrix that cannot be inverted; `"matrix multiplication:
#'   incompatible matrix dimensions: ..."` for matrices with different column
#'   counts; `"addition: incompatible matrix dimensions: ..."` when `n` is not
#'   their column count; `"Mat::init(): requested size is too large"` for a
#'   negative or huge `n`; `"std::bad_alloc"` when S or the stores do not fit in
#'   memory. When R itself cannot allocate the result, the error is R's own
#'   (`"cannot allocate vector of size ..."`); a warning raised while the
#'   arguments are coerced (an `n` out of the integer range, complex values
#'   with imaginary parts) reaches handlers as any R warning does. In every
#'   case the native memory of the call is freed first.
#'
#' @references Ponnapalli, S. P., Saunders, M. A., Van Loan, C. F. and Alter, O.
#'   (2011). A higher-order generalized singular value decomposition for
#'   comparison of global mRNA expression from multiple organisms. *PLoS ONE*
#'   6(12), e28072. \doi{10.1371/journal.pone.0028072}
#'
#' @export
#' @examples
#' # Three small inputs: each phase has three units of work (see Threads for
#' # the team that does them, and OMP_THREAD_LIMIT, which caps it).
#' set.seed(1)
#' D <- list(matrix(rnorm(40), 10, 4), matrix(rnorm(60), 15, 4), matrix(rnorm(32), 8, 4))
#' S <- calcNormS(D, 4)
#' S
#' # The same sum in plain R
#' A <- lapply(D, crossprod)
#' pairs <- combn(3, 2)
#' S_r <- Reduce(`+`, lapply(seq_len(ncol(pairs)), function(k) {
#'   i <- pairs[1, k]; j <- pairs[2, k]
#'   A[[i]] %*% solve(A[[j]]) + A[[j]] %*% solve(A[[i]])
#' })) / (3 * 2)
#' all.equal(S, S_r)
calcNormS <- function(list, n) {
  .Call(`_tarnwick_calcNormS`, list, n)
}
