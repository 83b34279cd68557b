#' Higher-order generalized singular value decomposition
#'
#' Decomposes \eqn{N \ge 2} data matrices with the same \eqn{n} columns as
#' \eqn{D_i = U_i \Sigma_i V^T}, with one right basis \eqn{V} shared by all of
#' them, and finds the components that are equally significant in every input
#' (the common subspace) and those that belong to one input alone (isolated).
#' The inputs may be base matrices, matrices of the 'Matrix' package (sparse
#' ones included), 'DelayedArray' matrices such as on-disk 'HDF5Array' ones,
#' or 'SummarizedExperiment' objects; they are read a block of rows at a time,
#' so they need not fit in memory.
#'
#' @section Method: The steps, in the order `hogsvd()` takes them:
#'   1. *Inputs.* Each input's matrix is taken (for a SummarizedExperiment,
#'      the assay `assay`; rows are features, columns the shared samples).
#'      When every input names its columns with the same set of distinct
#'      names, the columns are matched by name; otherwise by position.
#'   2. *Reduction.* Each input with more than \eqn{2n} rows is reduced, a
#'      block of `block_rows` rows at a time, by QRs of \eqn{[R_i;
#'      \text{next block}]} to an \eqn{n \times n} factor \eqn{R_i} with
#'      \eqn{R_i^T R_i = D_i^T D_i}; smaller inputs are kept as they are.
#'      Blocks are checked for missing or infinite values on the way. One QR
#'      of the stacked factors gives \eqn{F} and blocks \eqn{W_i} of an
#'      orthonormal \eqn{Q} with \eqn{D_i = Q_i F}, \eqn{Q_i} the input's own
#'      Q times \eqn{W_i}, and \eqn{\sum_i G_i = I} for \eqn{G_i = W_i^T W_i}.
#'      Neither a Gram matrix of the data nor the stacked data are formed, so
#'      condition numbers are not squared.
#'   3. *Eigenproblem.* With \eqn{\pi} = `weight`,
#'      \deqn{T = \frac{(1 + N\pi) \sum_i (G_i + \pi I)^{-1} - N I}{N(N-1)}}
#'      is symmetric, with the eigenvalues of \eqn{S} (below); \eqn{(G_i + \pi
#'      I)^{-1}} comes from a QR of \eqn{[W_i; \sqrt\pi I]}. Its symmetric
#'      eigendecomposition \eqn{T = Z \Lambda Z^T} gives real \eqn{\lambda_k}
#'      and orthonormal \eqn{z_k}. Without a weight every \eqn{W_i} must have
#'      full rank (the rank check of each input).
#'   4. *Repeated eigenvalues* get a canonical basis, see "Order and signs".
#'   5. *Order and signs*, see below.
#'   6. *Result.* \eqn{v_k = F^T z_k / |F^T z_k|}, \eqn{\sigma_{i,k} = |W_i
#'      z_k| \, |F^T z_k|} and \eqn{U_i = (D_i F^{-1}) Z} with columns of unit
#'      length (the triangular solve first, so that \eqn{U_i \Sigma_i V^T}
#'      rebuilds \eqn{D_i} to rounding), formed in a second pass over the rows of a reduced input
#'      (skipped with `u = FALSE`; see [project()]). An input whose own
#'      columns lie on scales far from the stacked data's (through \eqn{F}
#'      its rounding would exceed \eqn{2^{10}} times the machine epsilon of
#'      its own size) gets \eqn{\sigma_{i,k}} and \eqn{U_i} from \eqn{D_i
#'      V^{-T}} solved with \eqn{V} instead, where that rebuilds it better,
#'      so that every input keeps its own relative accuracy. `S` is \eqn{F^T T
#'      F^{-T}}, formed with triangular solves and the column scales of
#'      \eqn{F} applied last: the matrix whose eigenvectors are \eqn{V}.
#'      Entries beyond the range of doubles (columns of the inputs on scales
#'      too far apart) are infinite, with a warning; the decomposition does
#'      not depend on them. Without a weight it equals `calcNormS(x, n)` in exact
#'      arithmetic; with a weight, `calcNormS()` of the matrices
#'      \eqn{[D_i; \sqrt\pi F]}.
#'
#'   `method = "gram"` is the classic route instead of step 3: \eqn{S} from
#'   [calcNormS()] of the inputs (regularised as above), made dense in
#'   memory, and the eigenvectors of the non-symmetric \eqn{S}. It squares
#'   the condition numbers of the data and is kept for comparison.
#'   Imaginary parts of its eigenvalues up to `sqrt(.Machine$double.eps)`
#'   times the largest \eqn{|\lambda|} are rounding and dropped; larger ones
#'   give a warning and only the real parts are kept.
#'
#' @section Regularisation: An input without full column rank has a singular
#'   Gram matrix. With `weight` \eqn{\pi > 0}, every Gram matrix
#'   \eqn{A_i = D_i^T D_i} becomes \eqn{A_i + \pi A^T A}, where \eqn{A}
#'   stacks all inputs by rows (in the coordinates of step 2, \eqn{G_i + \pi
#'   I}); only \eqn{A} needs full column rank (Kempf, Goulart and Duncan,
#'   2021). \eqn{\Sigma_i} and \eqn{U_i} are still those of the original
#'   \eqn{D_i}. `weight = 0` is the classic decomposition of Ponnapalli et
#'   al. (2011). Ranks are numerical: a diagonal element of a pivoted
#'   triangular factor below \eqn{10^{-12}} times the length of its column
#'   counts as zero.
#'
#' @section Shares, common and isolated components: For a direction \eqn{z}
#'   that all \eqn{G_i} share as an eigenvector,
#'   \eqn{g_i = z^T G_i z / z^T z} is the part input \eqn{i} carries, and it
#'   equals the share \eqn{s_{i,k} = \sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}
#'   reported in `share`. The eigenvalue is then
#'   \deqn{\lambda = \frac{(1 + N\pi)\sum_j 1/(g_j + \pi) - N}{N(N-1)},}
#'   a convex function of \eqn{g} on the simplex: it is smallest, 1, at equal
#'   shares \eqn{g_i = 1/N}, and largest at a vertex \eqn{g = e_i}, where
#'   \deqn{\lambda_{max} = \frac{\pi/(1+\pi) + (1+\pi)/\pi + N - 2}{N}}
#'   (infinite for \eqn{\pi = 0}); this is `lambda_max`. A component is
#'   *common* when \eqn{|\lambda_k - 1| \le} `tol`; since \eqn{\lambda - 1}
#'   grows with the square of the deviation from equal shares, this allows
#'   shares to differ from \eqn{1/N} by about \eqn{\sqrt{tol}}. A component
#'   is *isolated* to input \eqn{i} when it is not common and
#'   \eqn{s_{i,k} \ge 1 - } `tol`. With \eqn{\pi > 0} exact isolation is
#'   possible (the other inputs are zero along it) and such a component has
#'   \eqn{\lambda_k = \lambda_{max}}; with \eqn{\pi = 0} every input has full
#'   rank, so isolation is only ever approximate.
#'
#' @section Order and signs: Components are sorted by decreasing
#'   \eqn{\lambda_k}. A repeated eigenvalue has no unique eigenvectors, so
#'   groups of eigenvalues are taken together and their space gets a
#'   canonical basis: eigenvalues closer than \eqn{10^{-8}\max(1, \lambda)},
#'   all those with \eqn{|\lambda_k - 1| \le} `tol` (the common space),
#'   and, for \eqn{\pi > 0}, all those with \eqn{\lambda_k \ge \lambda_{max}
#'   - tol (1 + N\pi) (\pi^{-2} - (1+\pi)^{-2}) / (N(N-1))} (the isolated
#'   space: by the tangent of the convex \eqn{\lambda(g)} at a vertex, no
#'   direction with a share of at least \eqn{1 - tol} has a smaller
#'   eigenvalue). The space of a group, orthonormal in the coordinates
#'   \eqn{z}, is split (except the common one) into the parts the inputs
#'   share alike, such as the components isolated to one input; within a
#'   part the basis follows the total \eqn{\sum_i \sigma_{i,k}^2}. Within a
#'   group, components are in decreasing order of \eqn{\sum_i
#'   \sigma_{i,k}^2}. The eigenvalues reported are those of the final basis,
#'   \eqn{z_k^T T z_k}, so in a group of noisy data they are averages rather
#'   than exact eigenvalues; \eqn{D_i = U_i \Sigma_i V^T} holds exactly in
#'   any case. Each \eqn{v_k} is signed so that its entry of largest
#'   magnitude (the first of them on a tie) is positive. So reordering the
#'   inputs gives the same `v` and `values`, with the rows of `sigma` and
#'   `share` reordered.
#'
#' @section Large data, parallel workers and threads: Only one block of rows
#'   of an input is dense in memory at a time (a sparse block is made dense
#'   on its own), besides the \eqn{n \times n} factors, the inputs of at
#'   most \eqn{2n} rows and, with `u = TRUE`, the \eqn{U_i}. `block_rows`
#'   sets the rows of a block; by default a block takes about
#'   `getOption("tarnwick.block_mb", 16)` MB. With `BPPARAM`, the reductions
#'   and the passes for \eqn{U_i} run on BiocParallel workers, one input per
#'   task: a socket or batch-scheduler worker gets only its own input (for
#'   an on-disk input, just the file's handle) and sends back an \eqn{n
#'   \times n} factor. The workers use R's BLAS; with a multithreaded BLAS,
#'   give each worker a share of the cores (for example
#'   `RhpcBLASctl::blas_set_num_threads()` in the workers) so that workers
#'   times BLAS threads stays within them. The thread team of [calcNormS()]
#'   is used only by `method = "gram"`, in the calling process after the
#'   workers are done, so the two never run at once.
#'
#' @param x A list of \eqn{N \ge 2} inputs with the same number of columns
#'   and no missing or infinite values: numeric base matrices, matrices of
#'   the 'Matrix' package, 'DelayedArray' matrices (for example
#'   'HDF5Array' ones on disk) or 'SummarizedExperiment' objects, in any
#'   mix; a Bioconductor `List` (such as `S4Vectors::SimpleList`) of them is
#'   taken as a list. Unnamed inputs are called `"D1"`, `"D2"`, ... after
#'   their position.
#' @param tol Tolerance in `[0, 0.5)` for telling common and isolated
#'   components, see "Shares, common and isolated components".
#' @param weight The regularisation weight \eqn{\pi \ge 0}; positive values
#'   allow inputs without full column rank.
#' @param method `"orthogonal"` (the default) or `"gram"`, see "Method".
#' @param u Whether to compute the \eqn{U_i}; `FALSE` saves the second pass
#'   over the inputs and their memory. [project()] gives them later.
#' @param assay For SummarizedExperiment inputs, the assay to use, by name or
#'   number.
#' @param block_rows Rows per block when reading an input, or `NULL` for the
#'   memory budget of option `tarnwick.block_mb`.
#' @param BPPARAM `NULL` (the default) to work in this process, or a
#'   BiocParallel back end (`SerialParam()`, `MulticoreParam()`,
#'   `SnowParam()`, a batch scheduler's) to reduce the inputs on its workers.
#' @param progress Whether to show the progress of a reduction that takes
#'   more than two seconds (blocks and inputs done). By default, option
#'   `tarnwick.progress`, or else whether the session is interactive.
#'
#' @return An object of class `"hogsvd"`, a list with
#'   \describe{
#'   \item{`v`}{The \eqn{n \times n} right basis \eqn{V}, columns of unit
#'     length (rows named after the columns of the first input, if named).}
#'   \item{`values`}{The eigenvalues \eqn{\lambda_k} of \eqn{S}.}
#'   \item{`sigma`}{The \eqn{N \times n} matrix of \eqn{\sigma_{i,k}}, one
#'     row per input.}
#'   \item{`share`}{\eqn{\sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}, the part of
#'     each component carried by each input; columns sum to 1.}
#'   \item{`u`}{A named list of the \eqn{U_i} (columns of unit length), or
#'     `NULL` with `u = FALSE`.}
#'   \item{`S`}{The matrix \eqn{S} that was decomposed.}
#'   \item{`common`}{Logical, per component: in the common subspace.}
#'   \item{`isolated`}{Character, per component: the name of the input it is
#'     isolated to, otherwise `NA`.}
#'   \item{`weight`, `tol`, `lambda_max`, `method`}{The settings and the
#'     largest possible eigenvalue for this weight and \eqn{N}.}
#'   \item{`rows`}{The number of rows of each input.}
#'   \item{`projection`}{What [project()] needs: the stacked factor
#'     \eqn{F} (triangular, with its pivoting and column scales) and the
#'     \eqn{n \times n} matrix \eqn{C} with \eqn{D V^{-T} = (D F^{-1}) C}.}
#'   }
#'
#' @references Ponnapalli, S. P., Saunders, M. A., Van Loan, C. F. and Alter, O.
#'   (2011). A higher-order generalized singular value decomposition for
#'   comparison of global mRNA expression from multiple organisms. *PLoS ONE*
#'   6(12), e28072. \doi{10.1371/journal.pone.0028072}
#'
#'   Kempf, I., Goulart, P. J. and Duncan, S. R. (2021). A higher-order
#'   generalized singular value decomposition for rank-deficient matrices.
#'   \doi{10.48550/arXiv.2102.09822}
#'
#' @seealso [project()], [calcNormS()], [reconstruct()], [plot.hogsvd()]
#' @export
#' @examples
#' set.seed(1)
#' D <- list(a = matrix(rnorm(40), 10, 4), b = matrix(rnorm(60), 15, 4),
#'           c = matrix(rnorm(32), 8, 4))
#' fit <- hogsvd(D)
#' fit
#' fit$values
#' # Each input is rebuilt exactly from the shared basis
#' all.equal(D$b, fit$u$b %*% diag(fit$sigma["b", ]) %*% t(fit$v))
#'
#' # An input with fewer rows than columns needs a positive weight
#' D$c <- D$c[1:3, ]
#' fit2 <- hogsvd(D, weight = 1)
#' range(fit2$values) # within [1, fit2$lambda_max]
#'
#' # SummarizedExperiment, on-disk and sparse inputs, and project():
#' # vignette("hogsvd", package = "tarnwick")
hogsvd <- function(x, tol = 1e-6, weight = 0, method = c("orthogonal", "gram"), u = TRUE,
                   assay = 1L, block_rows = NULL, BPPARAM = NULL,
                   progress = getOption("tarnwick.progress", interactive())) {
  inputs <- check_inputs(x, assay)
  settings <- hogsvd_settings(tol, weight, method, u, block_rows, BPPARAM, progress, inputs)
  workers <- start_workers(settings)
  on.exit(stop_workers(workers))
  pieces <- reduce_inputs(inputs, settings, workers)
  f <- stack_factor(pieces, inputs, settings)
  rm(pieces)
  eig <- eigen_routes[[settings$method]](f, inputs, settings)
  eig <- rebase_groups(eig, f, settings)
  eig <- orient(eig, f)
  assemble(eig, f, inputs, settings, workers)
}

# The two routes to the eigenpairs (eigen-orthogonal.R, eigen-gram.R).
eigen_routes <- list(orthogonal = orthogonal_eigen, gram = gram_eigen)
