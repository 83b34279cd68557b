#' Higher-order generalized singular value decomposition
#'
#' Decomposes \eqn{N \ge 2}{N >= 2} data matrices with the same \eqn{n}{n}
#' columns as \eqn{D_i = U_i \Sigma_i V^T}{D_i = U_i Sigma_i V'}, with one right
#' basis \eqn{V}{V} shared by all of them, and finds the components that are
#' equally significant in every input (the common subspace) and those that
#' belong to one input alone (isolated). The inputs may be base matrices,
#' matrices of the 'Matrix' package (sparse ones included), 'DelayedArray'
#' matrices such as on-disk 'HDF5Array' ones, or 'SummarizedExperiment' objects;
#' they are read a block of rows at a time, so they need not fit in memory.
#'
#' Rows are features (such as genes), each input's own; columns are the
#' samples or conditions that all inputs share, so that \eqn{V}{V} holds
#' patterns across them. This is the orientation of a typical expression data
#' set, one per organism or tissue. When the genes are the shared side (the
#' same genes in groups of different samples), transpose each input with
#' [t()] first.
#'
#' @section Method: The steps, in the order `hogsvd()` takes them:
#'   1. *Inputs.* Each input's matrix is taken (for a SummarizedExperiment,
#'      the assay `assay`; rows are features, columns the shared samples).
#'      When every input names its columns with the same set of distinct
#'      names, the columns are matched by name; otherwise by position.
#'   2. *Reduction.* Each input with more than \eqn{2n}{2n} rows is reduced, a
#'      block of `block_rows` rows at a time, by QRs of \eqn{[R_i;
#'      \text{next block}]}{[R_i; next block]} to an \eqn{n \times n}{n x n}
#'      factor \eqn{R_i}{R_i} with
#'      \eqn{R_i^T R_i = D_i^T D_i}{R_i' R_i = D_i' D_i}; smaller inputs are
#'      kept as they are. Blocks are checked for missing or infinite values on
#'      the way. One QR of the stacked factors gives \eqn{F}{F} and blocks
#'      \eqn{W_i}{W_i} of an orthonormal \eqn{Q}{Q} with
#'      \eqn{D_i = Q_i F}{D_i = Q_i F}, \eqn{Q_i}{Q_i} the input's own Q times
#'      \eqn{W_i}{W_i}, and \eqn{\sum_i G_i = I}{sum_i G_i = I} for
#'      \eqn{G_i = W_i^T W_i}{G_i = W_i' W_i}. Neither a Gram matrix of the data
#'      nor the stacked data are formed, so condition numbers are not squared.
#'   3. *Eigenproblem.* With \eqn{\pi}{pi} = `weight`,
#'      \deqn{T = \frac{(1 + N\pi) \sum_i (G_i + \pi I)^{-1} - N I}{N(N-1)}}{T = ((1 + N pi) sum_i (G_i + pi I)^-1 - N I) / (N(N-1))}
#'      is symmetric, with the eigenvalues of \eqn{S}{S}
#'      (below); \eqn{(G_i + \pi I)^{-1}}{(G_i + pi I)^-1} comes from a QR of
#'      \eqn{[W_i; \sqrt\pi I]}{[W_i; sqrt(pi) I]}. Its symmetric
#'      eigendecomposition \eqn{T = Z \Lambda Z^T}{T = Z Lambda Z'} gives real
#'      \eqn{\lambda_k}{lambda_k} and orthonormal \eqn{z_k}{z_k}. Without a
#'      weight every \eqn{W_i}{W_i} must have full rank (the rank check of each
#'      input).
#'   4. *Repeated eigenvalues* get a canonical basis, see "Order and signs".
#'   5. *Order and signs*, see below.
#'   6. *Result.*
#'      \eqn{v_k = F^T z_k / |F^T z_k|}{v_k = F' z_k / |F' z_k|},
#'      \eqn{\sigma_{i,k} = |W_i z_k| \, |F^T z_k|}{sigma[i,k] = |W_i z_k| |F' z_k|}
#'      and \eqn{U_i = (D_i F^{-1}) Z}{U_i = (D_i F^-1) Z} with columns of unit
#'      length (`NA` where the input carries nothing of a component, see
#'      `u_defined`; the triangular solve first, so that
#'      \eqn{U_i \Sigma_i V^T}{U_i Sigma_i V'} rebuilds \eqn{D_i}{D_i} to
#'      rounding), formed in a second pass over the rows of a reduced input
#'      (skipped with `u = FALSE`; see [project()]). An input whose own
#'      columns lie on scales far from the stacked data's (through \eqn{F}{F}
#'      its rounding would exceed \eqn{2^{10}}{2^10} times the machine epsilon
#'      of its own size) gets \eqn{\sigma_{i,k}}{sigma[i,k]} and
#'      \eqn{U_i}{U_i} from \eqn{D_i V^{-T}}{D_i V'^-1} solved with
#'      \eqn{V}{V} instead, where that rebuilds it better, so that every input
#'      keeps its own relative accuracy. `S` is
#'      \eqn{F^T T F^{-T}}{F' T F'^-1}, formed with triangular solves and the
#'      column scales of \eqn{F}{F} applied last: the matrix whose
#'      eigenvectors are \eqn{V}{V}. Entries beyond the range of doubles
#'      (columns of the inputs on scales too far apart) are infinite, with a
#'      warning; the decomposition does not depend on them. Without a weight
#'      it equals `calcNormS(x, n)` in exact arithmetic; with a weight,
#'      `calcNormS()` of the matrices \eqn{[D_i; \sqrt\pi F]}{[D_i; sqrt(pi) F]}.
#'
#'   `method = "gram"` is the classic route instead of step 3: \eqn{S}{S} from
#'   [calcNormS()] of the inputs (regularised as above), made dense in
#'   memory, and the eigenvectors of the non-symmetric \eqn{S}{S}. It squares
#'   the condition numbers of the data and is kept for comparison.
#'   Imaginary parts of its eigenvalues up to `sqrt(.Machine$double.eps)`
#'   times the largest \eqn{|\lambda|}{|lambda|} are rounding and dropped;
#'   larger ones give a warning and only the real parts are kept.
#'
#' @section Regularisation: An input without full column rank has a singular
#'   Gram matrix. With `weight` \eqn{\pi > 0}{pi > 0}, every Gram matrix
#'   \eqn{A_i = D_i^T D_i}{A_i = D_i' D_i} becomes
#'   \eqn{A_i + \pi A^T A}{A_i + pi A'A}, where \eqn{A}{A} stacks all inputs by
#'   rows (in the coordinates of step 2, \eqn{G_i + \pi I}{G_i + pi I}); only
#'   \eqn{A}{A} needs full column rank (Kempf, Goulart and Duncan, 2021).
#'   \eqn{\Sigma_i}{Sigma_i} and \eqn{U_i}{U_i} are still those of the original
#'   \eqn{D_i}{D_i}. `weight = 0` is the classic decomposition of Ponnapalli et
#'   al. (2011). Ranks are numerical: a diagonal element of a pivoted triangular
#'   factor below \eqn{10^{-12}}{1e-12} times the length of its column counts as
#'   zero.
#'
#' @section Shares, common and isolated components: For a direction \eqn{z}{z}
#'   that all \eqn{G_i}{G_i} share as an eigenvector,
#'   \eqn{g_i = z^T G_i z / z^T z}{g_i = z' G_i z / z'z} is the part input
#'   \eqn{i}{i} carries, and it equals the share
#'   \eqn{s_{i,k} = \sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}{s[i,k] = sigma[i,k]^2 / sum_j sigma[j,k]^2}
#'   reported in `share`. The eigenvalue is then
#'   \deqn{\lambda = \frac{(1 + N\pi)\sum_j 1/(g_j + \pi) - N}{N(N-1)},}{lambda = ((1 + N pi) sum_j 1/(g_j + pi) - N) / (N(N-1)),}
#'   a convex function of \eqn{g}{g} on the simplex: it is smallest, 1, at equal
#'   shares \eqn{g_i = 1/N}{g_i = 1/N}, and largest at a vertex
#'   \eqn{g = e_i}{g = e_i}, where
#'   \deqn{\lambda_{max} = \frac{\pi/(1+\pi) + (1+\pi)/\pi + N - 2}{N}}{lambda_max = (pi/(1 + pi) + (1 + pi)/pi + N - 2) / N}
#'   (infinite for \eqn{\pi = 0}{pi = 0}); this is `lambda_max`. A component is
#'   *common* when \eqn{|\lambda_k - 1| \le}{|lambda_k - 1| <=} `tol`; since
#'   \eqn{\lambda - 1}{lambda - 1} grows with the square of the deviation from
#'   equal shares, this allows shares to differ from \eqn{1/N}{1/N} by about
#'   \eqn{\sqrt{tol}}{sqrt(tol)}. A component is *isolated* to input \eqn{i}{i}
#'   when it is not common and \eqn{s_{i,k} \ge 1 - }{s[i,k] >= 1 -} `tol`.
#'   These are the exact notions; on noisy data no component meets them, and
#'   [assess()] says which components are common or specific to some inputs
#'   beyond what noise alone gives. With
#'   \eqn{\pi > 0}{pi > 0} exact isolation is possible (the other inputs are
#'   zero along it) and such a component has
#'   \eqn{\lambda_k = \lambda_{max}}{lambda_k = lambda_max}; with
#'   \eqn{\pi = 0}{pi = 0} every input has full rank, so isolation is only ever
#'   approximate.
#'
#' @section Order and signs: Components are sorted by decreasing
#'   \eqn{\lambda_k}{lambda_k}. A repeated eigenvalue has no unique
#'   eigenvectors, so groups of eigenvalues are taken together and their space
#'   gets a canonical basis: eigenvalues closer than
#'   \eqn{10^{-8}\max(1, \lambda)}{1e-8 max(1, lambda)}, all those with
#'   \eqn{|\lambda_k - 1| \le}{|lambda_k - 1| <=} `tol` (the common space), and,
#'   for \eqn{\pi > 0}{pi > 0}, the isolated space among those with \eqn{\lambda_k \ge \lambda_{max}
#'   - tol (1 + N\pi) (\pi^{-2} - (1+\pi)^{-2}) / (N(N-1))}{lambda_k >= lambda_max - tol (1 + N pi) (pi^-2 - (1 + pi)^-2) / (N(N-1))}
#'   (by the tangent of the convex
#'   \eqn{\lambda(g)}{lambda(g)} at a vertex, no direction with a share of at
#'   least \eqn{1 - tol}{1 - tol} has a smaller eigenvalue): these are cut
#'   into runs where consecutive eigenvalues lie further apart than `tol`
#'   times the smaller, and a run is a group when the inputs own its whole
#'   space (it has as many directions along which one input's share is at
#'   least \eqn{1 - tol}{1 - tol} as it has components); for a small weight
#'   the bound reaches far below \eqn{\lambda_{max}}{lambda_max}, and other
#'   components there keep their own eigenvectors. The space of a
#'   group, orthonormal in the coordinates \eqn{z}{z}, is split (except the
#'   common one) into the parts the inputs share alike, such as the components
#'   isolated to one input; within a part the basis follows the total
#'   \eqn{\sum_i \sigma_{i,k}^2}{sum_i sigma[i,k]^2}, except that in an
#'   isolated group whose eigenvalues are not all tied, a part takes the
#'   eigenvectors of \eqn{T}{T} there first (the total then orders only tied
#'   ones). Within a group, components are in decreasing order of
#'   \eqn{\sum_i \sigma_{i,k}^2}{sum_i sigma[i,k]^2}; in such an isolated
#'   group, in decreasing order of their eigenvalues, and of the total on a
#'   tie.
#'   The eigenvalues reported are those of the final basis,
#'   \eqn{z_k^T T z_k}{z_k' T z_k}, so in a group of noisy data they are
#'   averages rather than exact eigenvalues;
#'   \eqn{D_i = U_i \Sigma_i V^T}{D_i = U_i Sigma_i V'} holds exactly in any
#'   case (over the columns of \eqn{U_i}{U_i} that are defined, see
#'   `u_defined`). Each \eqn{v_k}{v_k} is signed so that its entry of largest magnitude
#'   (the first of them on a tie) is positive. So reordering the inputs gives
#'   the same `v` and `values`, with the rows of `sigma` and `share` reordered.
#'
#' @section MultiAssayExperiment: With a 'MultiAssayExperiment' as `x`,
#'   each experiment (or each one `experiments` picks) is an input, named
#'   after it. Its columns are mapped to the primary samples (patients,
#'   `colData(x)`) through the sample map, and every input is restricted to
#'   the primaries that all chosen experiments have, in the order of
#'   `colData(x)`; a message says how many columns each experiment left out.
#'   They must share at least 2 primaries, and an experiment may have only
#'   one column per primary (merge replicates first, for example with
#'   `MultiAssayExperiment::mergeReplicates()`). The experiments keep their
#'   kind (an on-disk one stays on disk, a sparse one sparse) and are read a
#'   block of rows at a time as any input; for SummarizedExperiment ones,
#'   `assay` chooses the assay. The rows of `v` are named after the
#'   primaries. The fit records the experiments it chose and the assay
#'   (`source`), so that [assess()] and [add_to_rowdata()] given the same
#'   MultiAssayExperiment take the same data.
#'
#' @section Missing values: With `na = "omit"`, each input's rows that hold
#'   an `NA` or `NaN` are left out, found block by block as the data are
#'   read, so an on-disk input is still read in blocks. Omitting rows is
#'   sound here: the rows are each input's own features (genes, probes,
#'   proteins), so leaving some out removes those features from that input
#'   alone, while every input keeps all the shared columns and \eqn{V}{V} stays
#'   defined on the same samples. \eqn{U_i}{U_i} keeps the input's rows, with
#'   `NA` in the rows left out, and `omitted` counts them. Infinite values
#'   are an error either way, and an input left without rows (or, without a
#'   weight, with fewer rows than columns) is refused by name. To keep the
#'   features instead, impute the missing values first, for example with
#'   `impute::impute.knn()` (nearest neighbours) or with `pcaMethods::pca()`
#'   and `completeObs()` (probabilistic or Bayesian PCA), and decompose the
#'   completed data; imputed values then count as data.
#'
#' @section Centred rows: With `center = TRUE`, each row of every input is
#'   centred across the shared columns first, \eqn{D_i (I - 11^T/n)}{D_i (I - 11'/n)},
#'   as PCA and multi-table methods such as JIVE or MOFA do: the components then
#'   compare the patterns of the rows around their means rather than their
#'   overall levels. A centred input has no full rank (the ones vector is in
#'   its null space), and neither has the stack, so no weight could recover
#'   the decomposition there; instead the whole decomposition is made in the
#'   \eqn{n - 1}{n - 1} dimensions orthogonal to the ones vector, exactly: each
#'   input is read as \eqn{D_i Q}{D_i Q}, \eqn{Q}{Q} the orthonormal Helmert
#'   basis of that complement (column \eqn{k}{k} is
#'   \eqn{(1, \dots, 1, -k, 0, \dots, 0) / \sqrt{k(k+1)}}{(1, ..., 1, -k, 0, ..., 0) / sqrt(k (k + 1))}),
#'   a block of rows at a time, without a centred copy of the data (an on-disk
#'   input stays on disk). Since \eqn{D_i (I - 11^T/n) = (D_i Q) Q^T}{D_i (I - 11'/n) = (D_i Q) Q'},
#'   the fit has \eqn{n - 1}{n - 1} components: `v` is \eqn{Q}{Q} times the
#'   basis found there, \eqn{n \times (n - 1)}{n x (n - 1)} with columns of
#'   unit length orthogonal to the ones vector; `S` is
#'   \eqn{Q S_Q Q^T}{Q S_Q Q'} for the matrix \eqn{S_Q}{S_Q} decomposed there, so
#'   that \eqn{S v_k = \lambda_k v_k}{S v_k = lambda_k v_k} still holds and
#'   \eqn{S 1 = 0}{S 1 = 0}; `sigma`, `u` and `values` are those of the
#'   centred inputs, and [reconstruct()] rebuilds them. Without a weight,
#'   each input then needs rank \eqn{n - 1}{n - 1}. Scaling (`scale`) is
#'   of the centred inputs, [project()] centres new data the same way, and
#'   [assess()] reads the inputs centred as the fit did.
#'
#'   The default, `FALSE`, is the published decomposition (Ponnapalli et al.,
#'   2011), uncentred, and keeps every earlier result as it was. When the
#'   rows are not centred and their means carry more than half of an input's
#'   sum of squares, \eqn{|D_i 1|^2 / (n |D_i|_F^2)}{|D_i 1|^2 / (n |D_i|_F^2)}
#'   (read off the reduced factors at no cost), a message says so: the
#'   leading components then mostly follow the means.
#'
#' @section Scaling: An input measured in larger units, or with more rows,
#'   has larger \eqn{\sigma_{i,k}}{sigma[i,k]} along every component, so without
#'   scaling its shares are large everywhere and no component is common.
#'   `scale` divides input \eqn{i}{i} by a factor \eqn{c_i}{c_i} first; the
#'   factors are `scale` in the result, and `sigma`, `share`, `u` and
#'   [reconstruct()] refer to the scaled inputs \eqn{D_i / c_i}{D_i / c_i}. They are
#'   taken from the reduced factors (\eqn{R_i}{R_i} of \eqn{D_i / c_i}{D_i / c_i} is
#'   \eqn{R_i / c_i}{R_i / c_i}), so the data are neither copied nor read again.
#'   With `"frobenius"`, \eqn{c_i = \|D_i\|_F}{c_i = ||D_i||_F}, the default of multi-table
#'   methods such as JIVE: it removes both the units and the number of rows.
#'   With `"rows"`, \eqn{c_i = \sqrt{m_i}}{c_i = sqrt(m_i)} for \eqn{m_i}{m_i} rows, so that
#'   each Gram matrix is the average over the rows, \eqn{D_i^T D_i / m_i}{D_i' D_i / m_i}.
#'   When the rows of every input come from one distribution with second
#'   moment \eqn{\Sigma}{Sigma}, \eqn{E[D_i^T D_i] = m_i \Sigma}{E[D_i' D_i] = m_i Sigma}: without
#'   scaling, inputs of different sizes have different expected Gram
#'   matrices and no component is common in the paper's sense (equal
#'   \eqn{\sigma}{sigma}) although nothing differs between them. Both `"rows"`
#'   and `"frobenius"` make the expected Gram matrices equal
#'   (\eqn{\Sigma}{Sigma} and \eqn{\Sigma / tr \Sigma}{Sigma / tr Sigma}), so that "no
#'   difference between the inputs" and "every component common" agree;
#'   `"frobenius"` also discounts a difference in overall magnitude (units),
#'   `"rows"` keeps it. [assess()] tests against data in which the rows of
#'   all inputs, so scaled, come from one distribution.
#'
#' @section Large data, parallel workers and threads: Only one block of rows
#'   of an input is dense in memory at a time (a sparse block is made dense
#'   on its own), besides the \eqn{n \times n}{n x n} factors, the inputs of at
#'   most \eqn{2n}{2n} rows and, with `u = TRUE`, the \eqn{U_i}{U_i} of in-memory
#'   inputs. `block_rows`
#'   sets the rows of a block; by default a block takes about
#'   `getOption("tarnwick.block_mb", 16)` MB, and one of a base matrix, where
#'   the option is not set, 4 MB (so that it stays in cache). With `BPPARAM`, the reductions
#'   and the passes for \eqn{U_i}{U_i} run on BiocParallel workers. An input
#'   of many rows is reduced by ranges of rows, whole numbers of blocks of at
#'   least 32 \eqn{n}{n} rows, at most 64 of them; each range gives an
#'   \eqn{n \times n}{n x n} factor, and the factors of an input are combined
#'   by QRs of two stacked factors at a time (a tree, as in tall-skinny QR).
#'   The ranges depend only on the shape of the data and the block size, not
#'   on the back end, so a call without workers and one on any back end do
#'   the same arithmetic and give the same result to the last bit (with the
#'   same BLAS). Workers take groups of consecutive ranges, a task per group,
#'   about as many groups as an input has a share of the workers (in the
#'   reduction on forked workers, three times as many, taken by the next
#'   worker free), so that one large input keeps every worker busy; a task
#'   sends back only the factors of its ranges. A
#'   socket or batch-scheduler worker gets only its own range's input (for
#'   an on-disk input, just the file's handle: its path, which must be the
#'   same on the worker's node; for an in-memory input, the rows of its
#'   ranges; forked workers find in-memory inputs in their memory).
#'
#'   With `u = TRUE`, \eqn{U_i}{U_i} of a 'DelayedArray' input (on disk) is
#'   written a block at a time to HDF5 files in `u_dir` (by default
#'   `HDF5Array::getHDF5DumpDir()`, with HDF5Array's dump compression level,
#'   `HDF5Array::setHDF5DumpCompressionLevel()`), one file for each task,
#'   written by that task alone (an HDF5 file must not be
#'   written by two processes at once), and returned as a 'DelayedArray'
#'   binding those files by rows; so \eqn{U_i}{U_i} never passes through the
#'   calling process. The \eqn{U_i}{U_i} of in-memory inputs are matrices. A
#'   task that fails (a file that cannot be read, a non-finite block, a node
#'   that dies) stops the call with an error that names the input and the
#'   range of rows, and the files of \eqn{U}{U} written so far are deleted.
#'
#'   On a cluster, `BiocParallel::BatchtoolsParam()` sends the tasks to a
#'   scheduler. Its registry (`file.dir`), the on-disk inputs and `u_dir`
#'   must be on a file system that every node sees, at the same paths; the
#'   tasks' data go through the registry's files. For SLURM, with a
#'   template such as batchtools' `slurm-simple.tmpl` (its placeholders are
#'   filled from `resources`):
#'   ```
#'   param <- BiocParallel::BatchtoolsParam(
#'     workers = 32, cluster = "slurm", template = "~/slurm.tmpl",
#'     resources = list(walltime = 3600, memory = 4096, ncpus = 1),
#'     registryargs = BiocParallel::batchtoolsRegistryargs(
#'       file.dir = "/shared/scratch/hogsvd-registry"))
#'   fit <- hogsvd(x, BPPARAM = param, u_dir = "/shared/scratch/hogsvd-u")
#'   ```
#'   `hogsvd()` starts a back end that is not running and stops it on
#'   return, so one `param` serves any number of calls; a back end started
#'   beforehand with `BiocParallel::bpstart()` is left running (which saves
#'   the set-up and removal of a registry, some seconds, on each call).
#'   batchtools polls its jobs every 5 s or more by default; `sleep` in a
#'   batchtools configuration file (`registryargs`' `conf.file`) sets it.
#'   The workers use R's BLAS; with a multithreaded BLAS,
#'   give each worker a share of the cores (for example
#'   `RhpcBLASctl::blas_set_num_threads()` in the workers) so that workers
#'   times BLAS threads stays within them. The thread team of [calcNormS()]
#'   is used only by `method = "gram"`, in the calling process after the
#'   workers are done, so the two never run at once.
#'
#' @param x A list of \eqn{N \ge 2}{N >= 2} inputs with the same number of
#'   columns and no infinite values (and no missing ones, unless
#'   `na = "omit"`): numeric base matrices, matrices of the 'Matrix' package,
#'   'DelayedArray' matrices (for example 'HDF5Array' ones on disk) or
#'   'SummarizedExperiment' objects, in any mix; a Bioconductor `List` (such
#'   as `S4Vectors::SimpleList`) of them is taken as a list. Unnamed inputs
#'   are called `"D1"`, `"D2"`, ... after their position. Or a
#'   'MultiAssayExperiment', see "MultiAssayExperiment".
#' @param tol Tolerance in `[0, 0.5)` for telling common and isolated
#'   components, see "Shares, common and isolated components".
#' @param weight The regularisation weight \eqn{\pi \ge 0}{pi >= 0}; positive
#'   values allow inputs without full column rank.
#' @param method `"orthogonal"` (the default) or `"gram"`, see "Method".
#' @param u Whether to compute the \eqn{U_i}{U_i}; `FALSE` saves the second pass
#'   over the inputs and their memory. [project()] gives them later.
#' @param assay For SummarizedExperiment inputs, the assay to use, by name or
#'   number.
#' @param experiments For a MultiAssayExperiment `x`, the experiments to
#'   decompose: names, positive positions, negative positions of those to
#'   leave out, or a logical vector with one value per experiment; all by
#'   default.
#' @param na `"fail"` (the default) to refuse inputs with missing values, or
#'   `"omit"` to leave out the rows that have one, see "Missing values".
#' @param block_rows Rows per block when reading an input, or `NULL` for the
#'   memory budget of option `tarnwick.block_mb`.
#' @param BPPARAM `NULL` (the default) to work in this process, or a
#'   BiocParallel back end (`SerialParam()`, `MulticoreParam()`,
#'   `SnowParam()`, a batch scheduler's) to reduce the inputs on its workers.
#' @param progress Whether to show the progress of a reduction that takes
#'   more than two seconds (blocks and inputs done). By default, option
#'   `tarnwick.progress`, or else whether the session is interactive.
#' @param scale How the inputs are made comparable before they are
#'   decomposed: `"none"` (as given), `"frobenius"` (each input divided by
#'   its Frobenius norm) or `"rows"` (each divided by the square root of its
#'   number of rows), see "Scaling".
#'
#' @param u_dir The directory where the \eqn{U_i}{U_i} of 'DelayedArray' inputs
#'   are written as HDF5 files (`NULL`: HDF5Array's dump directory,
#'   `HDF5Array::getHDF5DumpDir()`, by default in the session's temporary
#'   directory, which goes with the session); see "Large data". The result
#'   reads the files, so they must stay as long as it is used.
#' @param center Whether to centre each row of every input across the shared
#'   columns first, see "Centred rows". `FALSE` by default: the published,
#'   uncentred decomposition.
#'
#' @return An object of class `"hogsvd"`, a list with
#'   \describe{
#'   \item{`v`}{The \eqn{n \times n}{n x n} right basis \eqn{V}{V}, columns of
#'     unit length (rows named after the columns of the first input, if named);
#'     \eqn{n \times (n - 1)}{n x (n - 1)} with `center = TRUE`, whose fits have
#'     \eqn{n - 1}{n - 1} components.}
#'   \item{`values`}{The eigenvalues \eqn{\lambda_k}{lambda_k} of \eqn{S}{S}.}
#'   \item{`sigma`}{The \eqn{N \times n}{N x n} matrix of
#'     \eqn{\sigma_{i,k}}{sigma[i,k]}, one row per input.}
#'   \item{`share`}{\eqn{\sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}{sigma[i,k]^2 / sum_j sigma[j,k]^2},
#'     the part of each component carried by each input; columns sum to 1.
#'     It compares the inputs within a component, and is not the variance
#'     a component explains of an input (see `explained`).}
#'   \item{`explained`}{The \eqn{N \times n}{N x n} matrix of
#'     \eqn{\sigma_{i,k}^2 / |D_i|_F^2}{sigma[i,k]^2 / |D_i|_F^2}, the fraction
#'     of input \eqn{i}{i}'s sum of squares that component \eqn{k}{k}
#'     explains (with \eqn{v_k}{v_k} of unit length), as multi-table methods
#'     such as MOFA report variance explained per input and factor.
#'     \eqn{D_i}{D_i} is the input as decomposed: its rows centred only with
#'     `center = TRUE` (otherwise sums of squares are taken about 0), without
#'     the rows left out for missing values; its scaling cancels. A row
#'     sums to 1 when the columns of \eqn{V}{V} are orthogonal, or those of
#'     \eqn{U_i}{U_i} (as for two inputs, unless eigenvalues repeat);
#'     otherwise the components overlap and the fractions of an input may
#'     sum to more or less than 1. Taken from the stacked factor, without
#'     another pass over the data.}
#'   \item{`u`}{A named list of the \eqn{U_i}{U_i}, or
#'     `NULL` with `u = FALSE`; that of a 'DelayedArray' input is a
#'     'DelayedArray' over HDF5 files in `u_dir`. The columns that
#'     `u_defined` marks are of unit length; the others are `NA`, each a
#'     whole column.}
#'   \item{`u_defined`}{The \eqn{N \times n}{N x n} logical matrix saying
#'     where \eqn{U_i[, k]}{U_i[, k]} is defined: `FALSE` where input
#'     \eqn{i}{i} carries nothing of component \eqn{k}{k} to rounding:
#'     \eqn{\sigma_{i,k}}{sigma[i,k]} is at most \eqn{10^{-12}}{1e-12} (the
#'     rank tolerance) times the scale of the rounding in the input's rows,
#'     the largest \eqn{\sigma}{sigma} of the fit, or
#'     \eqn{2^{10} \max_k \sigma_{i,k}}{2^10 max_k sigma[i,k]} where that is
#'     smaller (an input far smaller than the others keeps its own relative
#'     accuracy). There the column would be rounding divided by
#'     rounding, so it is `NA`, and its term of
#'     \eqn{U_i \Sigma_i V^T}{U_i Sigma_i V'} is at the rounding of the
#'     input's rebuild: [reconstruct()] leaves it out, [project()] gives
#'     the same `NA` columns and [add_to_rowdata()] stores them. Such
#'     components are listed by `print()`.}
#'   \item{`S`}{The matrix \eqn{S}{S} that was decomposed (for centred rows,
#'     mapped back to the \eqn{n}{n} columns, see "Centred rows").}
#'   \item{`common`}{Logical, per component: in the common subspace.}
#'   \item{`isolated`}{Character, per component: the name of the input it is
#'     isolated to, otherwise `NA`.}
#'   \item{`weight`, `tol`, `lambda_max`, `method`}{The settings and the
#'     largest possible eigenvalue for this weight and \eqn{N}{N}.}
#'   \item{`rows`}{The number of rows of each input.}
#'   \item{`omitted`}{The number of rows of each input left out for missing
#'     values (`na = "omit"`).}
#'   \item{`scale`, `scaling`}{The factor \eqn{c_i}{c_i} each input was divided
#'     by, and the rule (`scale`) that gave them.}
#'   \item{`center`}{Whether the rows were centred.}
#'   \item{`source`}{What the inputs were taken from: `experiments`, the
#'     experiments of a MultiAssayExperiment `x` (otherwise `NULL`), and
#'     `assay`.}
#'   \item{`projection`}{What [project()] needs: the stacked factor
#'     \eqn{F}{F} (triangular, with its pivoting and column scales) and the
#'     \eqn{n \times n}{n x n} matrix \eqn{C}{C} with
#'     \eqn{D V^{-T} = (D F^{-1}) C}{D V'^-1 = (D F^-1) C}.}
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
#' @seealso [assess()], [project()], [calcNormS()], [reconstruct()], [plot.hogsvd()]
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
#' # Rows centred: their levels set aside, 3 components of the 4 columns
#' fit3 <- hogsvd(D, center = TRUE, weight = 1)
#' ncol(fit3$v)
#'
#' # SummarizedExperiment, on-disk and sparse inputs, and project():
#' # vignette("hogsvd", package = "tarnwick")
hogsvd <- function(x, tol = 1e-6, weight = 0, method = c("orthogonal", "gram"), u = TRUE,
                   assay = 1L, experiments = NULL, na = c("fail", "omit"), block_rows = NULL,
                   BPPARAM = NULL, progress = getOption("tarnwick.progress", interactive()),
                   scale = "none", u_dir = NULL, center = FALSE) {
  inputs <- check_inputs(x, assay, na, experiments)
  settings <- hogsvd_settings(tol, weight, method, u, block_rows, BPPARAM, progress, scale, inputs,
                              u_dir, center)
  if (settings$center) inputs <- centre_inputs(inputs)
  decompose(inputs, settings)
}

# The steps of hogsvd() once its inputs and settings are checked.
decompose <- function(inputs, settings) {
  workers <- start_workers(settings, share = lapply(inputs$items, `[[`, "m"))
  on.exit(stop_workers(workers))
  pieces <- reduce_inputs(inputs, settings, workers)
  if (!settings$center) mean_heavy_message(pieces, inputs$labels)
  scales <- input_scales(pieces, inputs, settings$scale)
  pieces <- scale_pieces(pieces, scales)
  f <- stack_factor(pieces, inputs, settings, scales)
  rm(pieces)
  eig <- eigen_routes[[settings$method]](f, inputs, settings)
  eig <- rebase_groups(eig, f, settings)
  eig <- orient(eig, f, inputs$basis)
  assemble(eig, f, inputs, settings, workers)
}

# A message naming the inputs whose row means carry more than
# row_mean_share of their sum of squares, |D 1|^2 / (n |D|_F^2), and more
# than row_mean_excess times the 1 / n of rows without a level (so never
# for one or two columns), read off each piece: a factor R_i with
# R_i'R_i = D_i'D_i has the same |R_i 1| and Frobenius norm as D_i.
mean_heavy_message <- function(pieces, labels) {
  part <- vapply(pieces, function(p) {
    total <- frobenius_norm(p$piece)
    if (total == 0) 0 else (col_norms(matrix(rowSums(p$piece))) / total)^2 / ncol(p$piece)
  }, numeric(1L))
  heavy <- which(part > max(row_mean_share, row_mean_excess / ncol(pieces[[1L]]$piece)))
  if (!length(heavy)) return(invisible(NULL))
  one <- length(heavy) == 1L
  message(sprintf(
    "Row means carry %s of the %s of %s %s; `center = TRUE` compares the patterns around them.",
    and_list(sprintf("%.0f%%", 100 * part[heavy])), if (one) "sum of squares" else "sums of squares",
    if (one) "input" else "inputs", and_list(sprintf("\"%s\"", labels[heavy]))))
}

# "a", "a and b", "a, b and c".
and_list <- function(x) {
  if (length(x) <= 1L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# The two routes to the eigenpairs (eigen-orthogonal.R, eigen-gram.R).
eigen_routes <- list(orthogonal = orthogonal_eigen, gram = gram_eigen)
