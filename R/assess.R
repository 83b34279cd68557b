#' How sure is each component of a higher-order GSVD?
#'
#' Holds each component of a [hogsvd()] fit against the sampling variation of
#' the data, against data in which the inputs do not differ and against data
#' with no structure across the columns, and classifies it as common,
#' specific to some of the inputs, noise, or undetermined.
#' Rows are the features of each input and are taken as exchangeable within
#' it; the columns are shared.
#'
#' @section Bootstrap: Each replicate gives every row of input \eqn{i}{i} a
#'   weight from a Dirichlet distribution (independent exponential weights
#'   scaled to sum to its rows: the Bayesian bootstrap), so that every row
#'   stays and a replicate has the rank of the data (a plain row bootstrap
#'   keeps about 63 % of the rows, and an input with fewer than about
#'   \eqn{1.6 n}{1.6 n} rows loses rank). The whole decomposition is refitted
#'   (scale factors, stacked factor, \eqn{V}{V}, \eqn{\lambda}{lambda}, shares), so the
#'   intervals include the uncertainty of \eqn{V}{V} itself. No QR of the data
#'   is needed: in the coordinates of the fit's stacked factor \eqn{F}{F},
#'   input \eqn{i}{i}'s Gram matrix is \eqn{\sum_r y_r y_r^T}{sum_r y_r y_r'} over its rows,
#'   \eqn{y_r = d_r F^{-1}}{y_r = d_r F^-1}, so a replicate is a weighted sum (one
#'   crossproduct per block of rows), made to sum to the identity by the
#'   Cholesky factor of its total, then an \eqn{n \times n}{n x n} eigenproblem.
#'   All replicates share one read of each block.
#'
#' @section Bootstrap units: An input with many rows is resampled in *units*
#'   of \eqn{g}{g} rows, one weight per unit instead of one per row, which
#'   cuts a replicate's cost by about \eqn{g}{g}: each unit's Gram matrix is
#'   formed once, and a replicate is a weighted sum of them. Within each
#'   chunk of rows, the rows are put in random order (from the chunk's own
#'   stream) and cut into consecutive units of \eqn{g}{g} rows, the last
#'   perhaps shorter; the weights are then made to sum to the input's rows as
#'   before. An input of \eqn{m}{m} rows (those the fit kept) has units of
#'   \eqn{g = \lfloor m / \max(1000, n^2) \rfloor}{g = floor(m / max(1000, n^2))}
#'   rows, so that it keeps at least \eqn{\max(1000, n^2)}{max(1000, n^2)}
#'   units; with fewer than twice that many rows, \eqn{g = 1}{g = 1}: one
#'   weight per row, as without units. Rows are taken as
#'   exchangeable, so random units of them are too, and the input's Gram
#'   matrix is exactly the sum over its units: the bootstrap variance of a
#'   smooth statistic is that of the row bootstrap to first order, and what
#'   grouping costs is noise in its estimate, relative
#'   \eqn{(\kappa - 3 + 2g)/m}{(kappa - 3 + 2g) / m} against
#'   \eqn{(\kappa - 1)/m}{(kappa - 1) / m} for single rows (\eqn{\kappa}{kappa} the rows'
#'   kurtosis), small with a thousand units or more. At least
#'   \eqn{n^2}{n^2} units keeps them above the \eqn{n(n+1)/2}{n(n+1)/2} distinct
#'   entries of a Gram matrix. The null reference deals out single rows.
#'   The noise reference permutes the columns of each unit's rows by one
#'   permutation (independent over the units): a unit's Gram matrix then
#'   has its rows and columns permuted, and its expectation over the
#'   permutations is that of single rows permuted each on its own.
#'
#' @section Eigenvalue intervals: The interval of each component's
#'   \eqn{\lambda}{lambda} is a bias-corrected normal interval on the log scale
#'   from two sets of `B` replicates: the bootstrap ones, and *Gaussian*
#'   ones, in which each input's Gram matrix in the fit's coordinates is
#'   drawn anew as that of its \eqn{m_i}{m_i} rows taken as independent
#'   Gaussian rows whose mean Gram matrix is the data's (a Wishart draw; no
#'   pass over the data), then scaled and decomposed as a bootstrap
#'   replicate is. It runs from
#'   \eqn{\exp(\log\hat\lambda - d_+ - z s)}{exp(log(est) - d+ - z s)} to
#'   \eqn{\exp(\log\hat\lambda - d_- + z s)}{exp(log(est) - d- + z s)},
#'   clamped to \eqn{[1, \lambda_{max}]}{[1, lambda_max]}, where \eqn{d_+}{d+} and
#'   \eqn{d_-}{d-} are the larger and the smaller of the two sets' mean shifts
#'   of \eqn{\log\lambda}{log lambda} above the estimate's and \eqn{s}{s} the larger
#'   of their standard deviations. Noise raises an eigenvalue, in the
#'   replicates as in the fit, so the shift is taken off the estimate (a
#'   percentile interval would add it on, and lie above the estimate). Each
#'   set falls short in its own way, and where they disagree the bias is
#'   known no better than that, so the interval spans both corrections.
#'   With few rows for the columns, the inverse of an input's Gram matrix in
#'   \eqn{S}{S} is inflated (by \eqn{m / (m - n - 1)}{m / (m - n - 1)} on average for
#'   \eqn{m}{m} Gaussian rows), and \eqn{\hat\lambda}{the estimate} with it: the
#'   Gaussian replicates reproduce most of that, the bootstrap's reweighted
#'   rows about half to two thirds of it (on the log scale). Rows with heavy
#'   tails add bias and spread that Gaussian rows do not have, and that the
#'   bootstrap sees in part. On planted designs with \eqn{N}{N} from 2 to 6,
#'   \eqn{n}{n} from 8 to 200 and 1.5 to 125 rows per column, Gaussian rows,
#'   the 95 % intervals covered the population \eqn{\lambda}{lambda} (components
#'   not common) in 94-97 % of draws in every design (the larger shift alone:
#'   92-97 %; the bootstrap alone: 10 and 67 % at 1.5 rows per column).
#'   Rows with heavy tails (multivariate \eqn{t_3}{t3}) are covered less: 71 %
#'   at 1.5 rows per column and 78 % at 100 (the bootstrap alone: 37 and
#'   77 %).
#'
#' @section Matching components: A replicate's components come in their own
#'   order and signs. Each is matched one to one to the fit's by the largest
#'   \eqn{|\cos|}{|cos|} between eigenvectors in the coordinates \eqn{z}{z} (where they
#'   are orthonormal), and signs are ignored. Components whose eigenvectors
#'   the replicates cannot tell apart form a *group*, however close their
#'   eigenvalues: in the fit's order, a component joins the group before it
#'   when the replicates turn it and one of the group's members within their
#'   plane by a median angle of at least 20 degrees (matched, a pair turns
#'   by at most 45 degrees, where its match is a coin flip, and by a median
#'   22.5 in a plane of equal eigenvalues; eigenvectors the data tell apart
#'   barely turn). A component whose eigenvector is stable keeps its own
#'   shares and intervals. Only the space of a group is defined, not its
#'   members, so a member's shares are reported as the group's mean shares,
#'   with intervals that span its members' own intervals (each of the larger
#'   of its own and the group mean's spread in the replicates): any member's
#'   population share may be any of theirs. Its interval for
#'   \eqn{\lambda}{lambda} is its own, and its
#'   stability is the largest angle between the group's space and the
#'   replicate's. The members are `resolved` when each one's
#'   own fitted shares lie within the noise of its replicates (at the
#'   Bonferroni level over the inputs) from the group's; otherwise (members
#'   carried by different inputs in one space) they are not, and are
#'   classified undetermined unless common (see "Classification").
#'
#'   Components whose eigenvalues the data cannot tell apart (a run whose
#'   \eqn{\lambda}{lambda} intervals overlap in a chain, its first 16 where
#'   it is longer; one whose interval reaches 1, the eigenvalue of equal
#'   shares, is left out and ends the run) span a space
#'   in which any basis serves \eqn{T}{T} as well as the fitted one, and
#'   noise then picks the fitted \eqn{v}{v}: two components each carried by
#'   one input can come out as two that both inputs share. Where the
#'   replicates turn two or more of them by a median angle of at least 20
#'   degrees, those are *split*: their space is re-based on the inputs,
#'   on the directions in which the inputs' shares between components
#'   vanish together as nearly as they can (a joint diagonalisation by
#'   Jacobi rotations, Cardoso and Souloumiac 1996), which are the model's
#'   components wherever it has a common \eqn{V}{V}. Each member is
#'   reported with the direction nearest to its \eqn{v}{v}: that
#'   direction's shares and `explained`, its replicates' found the same way
#'   in each replicate's matched space (and the noise test judges its
#'   `explained`); its \eqn{\lambda}{lambda}, stability and angle stay its
#'   own. This is done only where the inputs define the directions better
#'   than the eigenvalues define the \eqn{v}{v}: the replicates turn each
#'   direction within the space by a smaller median angle than its member's
#'   \eqn{v}{v}. Members whose direction turns as much are left out and
#'   the space of the others is split anew (a run of specific components
#'   can go on into the noise above 1, whose directions no input defines).
#'   Members whose \eqn{v}{v} are stable keep them and their shares.
#'
#' @section Null reference: As parallel analysis does for PCA, `null`
#'   replicates pool the rows of all inputs (each input's rows divided by
#'   their root mean square length with `scale = "frobenius"`, as given
#'   otherwise) and deal them out at random into inputs of the original
#'   sizes, then apply the fit's `scale` and decompose. In such data the
#'   rows of all inputs come from one distribution, which under `scale =
#'   "rows"` or `"frobenius"` means equal expected Gram matrices: every
#'   component common. (Under `"none"` with inputs of different sizes, the
#'   null differs from "every component common": see [hogsvd()], "Scaling".)
#'   The \eqn{k}{k}-th largest eigenvalue of the fit is compared with the
#'   \eqn{k}{k}-th largest of the null replicates: `p_value` is the share of
#'   null replicates at least as large (with one added to both counts), and
#'   `p_adjusted` its running maximum from the largest eigenvalue down, so
#'   that the components beyond the null at level `1 - level` are found in
#'   order and the chance of any false one under the null stays within it.
#'   The eigenvalue summarises how far a component's shares are from equal,
#'   so this is the test of the shares as well.
#'
#' @section Noise reference: `noise` replicates destroy the structure across
#'   the columns within each input while keeping each row's values (its mean
#'   and length): each row's values are permuted across the columns,
#'   independently for every row (every unit of rows in an input with
#'   bootstrap units, see there) and input, as parallel analysis does (Horn,
#'   1965; Buja and Eyuboglu, 1992), and the data so permuted are decomposed
#'   as the fit was. Two fractions of input \eqn{i}{i}'s sum of squares measure
#'   a component's strength there. One is `explained`,
#'   \eqn{\sigma_{ik}^2 / \|D_i\|_F^2}{sigma_ik^2 / ||D_i||_F^2}. The other,
#'   `along`, is the fraction along its pattern beyond the stronger
#'   components: the \eqn{v_k}{v_k}, taken in decreasing order of their
#'   `explained` summed over the inputs (one order for all inputs, so that a
#'   direction's strength is credited to the same component in each), are
#'   made orthonormal in turn (Gram-Schmidt), and `along` is the input's sum
#'   of squares along each new direction over \eqn{\|D_i\|_F^2}{||D_i||_F^2}, so
#'   that an input's `along` sum to 1. Each sees what the other misses. Where
#'   eigenvalues are close, as those of common components and of noise
#'   shared by the inputs near 1, the \eqn{v_k}{v_k} can be nearly parallel:
#'   \eqn{\sigma^2}{sigma^2} then splits one direction's strength among them, each
#'   below noise, and gives noise that leans on a strong direction a share of
#'   it, while taken in turn a direction counts once. Where \eqn{V}{V} is far
#'   from orthogonal, a component whose \eqn{v_k}{v_k} leans on stronger ones
#'   keeps little beyond them, while its \eqn{\sigma^2}{sigma^2} still shows it. So
#'   a component whose \eqn{\lambda}{lambda} interval and, in every input,
#'   share interval overlap no other component's is judged by its
#'   `explained`, and the others by their `along`. Those of them whose
#'   \eqn{\lambda}{lambda} interval reaches 1 (equal shares), common components and
#'   the noise the inputs share, can be turned into one another within their
#'   space at no cost to \eqn{T}{T}, so their \eqn{v_k}{v_k} mix a common direction
#'   with the noise around it, and taken in turn that direction's strength
#'   is left spread over several of them, each beyond noise. Their
#'   directions are therefore turned to the principal directions of the
#'   inputs' summed fractions within their space (the strongest to the
#'   first of them in the order above): a direction counts once, and what is
#'   left is noise at its largest, what parallel analysis compares. Where
#'   every one of them is present in some input taken in turn, they hold no
#'   noise to keep apart and are judged so (turned, the weakest of a few
#'   strong components of equal shares would be left weaker than any of
#'   them). A noise replicate's strength is the largest of its `explained`,
#'   its `along`, and its `along` with its components from the rank of the
#'   fit's first of equal shares down (or from the nearest of 8 evenly
#'   spread ranks above it) turned the same way, at least what any of them
#'   gives, so that the test keeps its level for each. Like is compared
#'   with like: input \eqn{i}{i}'s strengths are ranked over the components, and the one of rank
#'   \eqn{r}{r} is held against the rank-\eqn{r}{r} strengths of the same input
#'   in the noise replicates (a noise component has no identity to match,
#'   only its rank). `noise_p` is the share of noise replicates at least as
#'   large (one added to both counts), and `noise_p_adjusted` its running
#'   maximum from rank 1 down, as for the null. A component is `present` in
#'   input \eqn{i}{i} when its adjusted p-value is at most
#'   \eqn{(1 - \mathrm{level}) / N}{(1 - level) / N} (Bonferroni over the
#'   inputs; the step-down keeps the chance of any false one within an input
#'   at that level), so `noise` must be at least \eqn{N / (1 - \mathrm{level})
#'   - 1}{N / (1 - level) - 1}. As in parallel analysis, a component weaker
#'   in an input than what permuted data give at its rank is not present
#'   there, and one present in no input is called noise, even if it is real
#'   but weak.
#'
#' @section Classification: With \eqn{\alpha}{alpha} = `1 - level`, each share has
#'   an interval at level \eqn{1 - \alpha / N}{1 - alpha / N} (Bonferroni over the inputs),
#'   and an input holds *less than an equal share* of a component when the
#'   upper end of its interval is under \eqn{1/N}{1/N}. The inputs that
#'   *carry* a component (`carries`) are those where it is present above
#'   noise (see "Noise reference"), that do not hold less than an equal
#'   share, and that do not hold a small share (under half an equal one)
#'   surely less than every input holding at least an equal share (the
#'   replicates' spread of the difference, at the same level): with few
#'   rows, a component's fitted \eqn{v}{v} leans on the strong directions
#'   of inputs it is not specific to, so that their sum of squares along it
#'   is above noise, while its shares, which compare the inputs along the
#'   same \eqn{v}{v}, tell them apart (`signal_in` lists every input where
#'   it is present). A component is
#'   \describe{
#'   \item{`"noise"`}{when it is present in no input;}
#'   \item{`"common"`}{when it is present in every input and its
#'     \eqn{\lambda}{lambda} interval reaches 1, the eigenvalue of equal
#'     shares (the data are consistent with equal shares; each share's
#'     interval then holds \eqn{1/N}{1/N}). Neither test uses a group's
#'     shares, so this holds for an unresolved member too;}
#'   \item{`"specific"`}{to the inputs that carry it, when it is resolved,
#'     beyond the null (`p_adjusted` \eqn{\le \alpha}{<= alpha}), some but
#'     not all inputs carry it, and the others together hold less than their
#'     equal part of it: the upper end of the interval of their summed share
#'     (from its spread in the replicates, at level \eqn{1 - \alpha / N}{1 - alpha / N})
#'     is under \eqn{(N - c)/N}{(N - c) / N} for \eqn{c}{c} inputs that carry it. A
#'     component with equal shares that is below noise in one input, among
#'     that input's stronger components, is then not specific to the others;}
#'   \item{`"undetermined"`}{otherwise: shares unequal without a clear set of
#'     inputs that carry it, an unresolved member of a group that is not
#'     common, or too uncertain to tell.}
#'   }
#'   The intervals reported in the table are at `level` for each share on
#'   its own. The exact notions of the fit, `common` and `isolated` of
#'   [hogsvd()], are unchanged.
#'
#' @section Reproducibility: The random numbers come from L'Ecuyer-CMRG
#'   streams derived from `seed`, one per input and chunk of rows (a chunk
#'   depends on the data's shape only) and one substream per replicate (the
#'   Gaussian replicates have a stream of their own), so the
#'   same seed gives identical results serially and on any BiocParallel back
#'   end, whatever the number of workers. The state of R's random number
#'   generator (`.Random.seed` and the kind) is put back afterwards. With
#'   `seed = NULL`, a seed is drawn from it first (so `set.seed()` before the
#'   call makes it reproducible) and kept in the result.
#'
#' @section Cost: Each replicate costs one crossproduct per block of rows
#'   (or, in units of \eqn{g}{g} rows, sums of the units' Gram matrices of
#'   about \eqn{1/g}{1/g} of its cost: a bootstrap replicate weighs the
#'   units, a null one deals them out whole, and cuts the few that span two
#'   inputs row by row) and an \eqn{n \times n}{n x n} eigenproblem; the sums the jobs send back take
#'   about \eqn{8 n^2}{8 n^2} bytes per replicate and job (times \eqn{N}{N} for a null
#'   replicate; a noise replicate as a bootstrap one), and replicates beyond 256 MB of them go into a further pass
#'   over the data. The replicates' matched coordinates are kept in memory,
#'   \eqn{8 n^2}{8 n^2} bytes per bootstrap replicate. With `BPPARAM`, the blocks
#'   are read and summed on the workers, about 24 jobs a pass (ranges of
#'   rows of one input; an in-memory input sends each job only its rows),
#'   and so are the replicates' eigenproblems, in jobs of replicates. The
#'   chunks of rows (blocks of about \eqn{2^{18}}{2^18} values, with their own
#'   random streams) depend on the data's shape only, not on option
#'   `tarnwick.block_mb`. A noise replicate costs, per block, a gather of
#'   its values in permuted order and a crossproduct, about what a null
#'   replicate costs; the crossproduct is taken to the fit's coordinates
#'   once, unless the fit's factor is ill-conditioned. A Gaussian replicate
#'   costs no pass over the data: two \eqn{n \times n}{n x n} products per input
#'   and the eigenproblem of a bootstrap replicate, drawn where that is
#'   solved.
#'
#' @param object A `"hogsvd"` fit of [hogsvd()]. A fit with `center = TRUE` is
#'   assessed as it was made, on the centred inputs in the \eqn{n - 1}{n - 1}
#'   dimensions orthogonal to the ones vector (see [hogsvd()], "Centred
#'   rows"): `x` is then known again up to each row's level, which the
#'   centring sets aside.
#' @param x The inputs of the fit, as given to [hogsvd()] (same names, rows
#'   and columns). The rows the fit left out for missing values (`na =
#'   "omit"`) are left out here too (after one more pass over the data, which
#'   counts them where the null needs them). Other data are refused, with what
#'   differs: the inputs' names or order, their rows, the columns' names or
#'   order, or the values (the first pass checks that the inputs' Gram
#'   matrices in the coordinates of the fit's stacked factor sum to the
#'   identity, as the fitted data's do to rounding). Rows in another order
#'   are told apart by their names, where the fit's `u` has them: their Gram
#'   matrices are the same.
#' @param B Bootstrap replicates, a whole number of at least 20.
#' @param null Null replicates, a whole number of at least 20.
#' @param noise Noise replicates (see "Noise reference"), a whole number of
#'   at least 20 and at least \eqn{N / (1 - \mathrm{level}) - 1}{N / (1 - level) - 1}
#'   for \eqn{N}{N} inputs (39 for two inputs at level 0.95), so that the
#'   smallest p-value of the noise test can reach its level. `NULL` (the
#'   default) takes 100, or \eqn{2N / (1 - \mathrm{level})}{2N / (1 - level)} where
#'   that is more (120 for three inputs at level 0.95).
#' @param level Level of the intervals, in `[0.5, 1)`; `1 - level` is also
#'   the level of the tests.
#' @param seed `NULL` or a single whole number, the seed of the random
#'   streams.
#' @param assay For SummarizedExperiment inputs, the assay; by default the one the fit used.
#' @param BPPARAM `NULL` (work in this process) or a BiocParallel back end.
#' @param progress Whether to show progress (jobs and blocks done).
#'
#' @return An object of class `"hogsvd_assessment"`, a list with
#'   \describe{
#'   \item{`table`}{A data frame with one row per component: `lambda` (the
#'     fit's) and its interval `lambda_lower`, `lambda_upper`; `group`,
#'     `split` and `resolved` (see "Matching components"); `null_lower`, `null_upper`,
#'     the null band of the eigenvalue of this rank; `p_value`,
#'     `p_adjusted` (the interval of \eqn{\lambda}{lambda} is described in
#'     "Eigenvalue intervals");
#'     `stability` (median \eqn{|\cos|}{|cos|}
#'     between \eqn{v_k}{v_k} and its match) and `angle` (median largest angle, in
#'     degrees, between the space of its group and the replicate's);
#'     `class` and `specific_to` (for a specific component, the inputs it is
#'     specific to, joined by `"+"`; `""` otherwise); `signal_in`, the inputs
#'     it is present in above noise, joined by `"+"` (`""` for none).}
#'   \item{`share`, `share_lower`, `share_upper`}{\eqn{N \times n}{N x n} matrices
#'     of the shares (group means for members of a group; for a split
#'     component its direction's) and their
#'     intervals at `level`: the share plus or minus the normal quantile
#'     times the replicates' standard deviation, within \eqn{[0, 1]}{[0, 1]} (it
#'     holds the estimate however skewed the replicates are), for a member of
#'     a group the span of its members' (see "Matching components"). Where a component's
#'     \eqn{\lambda}{lambda} interval reaches 1, its shares may all be equal,
#'     and each of its intervals reaches \eqn{1/N}{1/N}: with few rows for the
#'     columns, noise gives shares far from equal that no replicate draws back;
#'     `share_lower_adj`, `share_upper_adj` at the Bonferroni level the
#'     classification uses.}
#'   \item{`explained`, `explained_lower`, `explained_upper`}{\eqn{N \times n}{N x n}
#'     matrices of the fraction of each input's sum of squares along each
#'     component (the fit's own, also for members of a group; a split
#'     component's direction's), and their
#'     intervals at `level`, of the form of the shares' (from each
#'     component's own matched replicates). With a \eqn{V}{V} that is not orthogonal, an input's
#'     fractions need not sum to 1.}
#'   \item{`along`, `noise_p`, `noise_p_adjusted`, `present`}{\eqn{N \times n}{N x n}
#'     matrices of the noise test (see "Noise reference"): each input's
#'     fraction of its sum of squares along each \eqn{v_k}{v_k} beyond the
#'     stronger components, turned among those of equal shares (the test
#'     judges a component that shares its eigenvalue and share profile with
#'     no other by `explained` instead), and the test's p-values and calls.}
#'   \item{`carries`}{An \eqn{N \times n}{N x n} logical matrix: whether each
#'     input carries each component (see "Classification"); a specific
#'     component is specific to the inputs that carry it.}
#'   \item{`v`}{The patterns across the columns that the shares and classes
#'     describe, unit columns like the fit's `v`: the fit's \eqn{v_k}{v_k},
#'     and for a split component its direction in the inputs' basis (see
#'     "Matching components"), on the side of its \eqn{v_k}{v_k}.}
#'   \item{`replicates`}{The matched replicates' `values` (\eqn{n \times B}{n x B})
#'     `share` and `explained` (\eqn{N \times n \times B}{N x n x B}), the null replicates'
#'     sorted `null_values` (\eqn{n \times}{n x} `null`), and the noise
#'     replicates' strengths `noise_strength` (\eqn{N \times n \times}{N x n x} `noise`,
#'     sorted decreasingly within each input), and the Gaussian replicates'
#'     matched `gauss_values` (\eqn{n \times B}{n x B}, see "Eigenvalue intervals").}
#'   \item{`B`, `null`, `noise`, `level`, `seed`, `scaling`, `weight`, `failed`}{The
#'     settings, and the replicates left out for lost rank, by kind (`bootstrap`, `null`, `noise`, `gaussian`).}
#'   }
#'   It has methods print(), summary(), plot() and as.data.frame() (one row
#'   per component and input), see [assess-methods].
#'
#' @references Buja, A. and Eyuboglu, N. (1992). Remarks on parallel
#'   analysis. *Multivariate Behavioral Research* 27(4), 509--540.
#'
#'   Cardoso, J.-F. and Souloumiac, A. (1996). Jacobi angles for
#'   simultaneous diagonalization. *SIAM Journal on Matrix Analysis and
#'   Applications* 17(1), 161--164.
#'
#'   Horn, J. L. (1965). A rationale and test for the number of factors in
#'   factor analysis. *Psychometrika* 30(2), 179--185.
#'
#'   Rubin, D. B. (1981). The Bayesian bootstrap. *The Annals of
#'   Statistics* 9(1), 130--134.
#'
#' @seealso [hogsvd()] (its argument `scale`), [assess-methods]
#' @export
#' @examples
#' set.seed(1)
#' n <- 4
#' V <- qr.Q(qr(matrix(rnorm(n * n), n)))
#' s <- rbind(a = c(2, 1, 1, 1), b = c(0.2, 1, 1, 1)) # component 1 is a's
#' x <- lapply(1:2, function(i) matrix(rnorm(300 * n), 300) %*% diag(s[i, ]) %*% t(V))
#' names(x) <- rownames(s)
#' fit <- hogsvd(x, scale = "rows")
#' a <- assess(fit, x, B = 50, null = 50, noise = 40, seed = 1)
#' a
#' head(as.data.frame(a))
assess <- function(object, x, B = 200L, null = 100L, noise = NULL, level = 0.95, seed = NULL,
                   assay = 1L, BPPARAM = NULL, progress = getOption("tarnwick.progress", interactive())) {
  check_fit(object)
  check_count(B, "B", assess_min_replicates)
  check_count(null, "null", assess_min_replicates)
  check_scalar(level, "level", lower = 0.5, upper = 1, upper_open = TRUE)
  noise <- noise_replicates(noise, length(object$rows), level)
  check_seed(seed)
  check_flag(progress, "progress")
  check_bpparam(BPPARAM)
  inputs <- fitted_inputs(object, x, if (!missing(assay)) assay)
  check_same_inputs(object, inputs)
  # Centred rows: the inputs read as the fit read them, in the ones vector's complement.
  if (isTRUE(object$center)) inputs <- centre_inputs(inputs)
  # The rows the fit left out for missing values are left out here too.
  omitted <- object$omitted %||% integer(length(inputs$items))
  for (i in which(omitted > 0L)) inputs$items[[i]]$na <- "omit"
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  settings <- list(B = as.integer(B), null = as.integer(null), noise = as.integer(noise), level = level, seed = seed,
                   N = length(inputs$items), n = ncol(object$v), rule = object$scaling %||% "none",
                   weight = object$weight, rows = object$rows - omitted, BPPARAM = BPPARAM,
                   progress = progress, caller = "assess",
                   subjects = vapply(inputs$items, `[[`, "", "subject"))
  workers <- start_workers(settings)
  on.exit(stop_workers(workers))
  reps <- with_rng(NULL, resample(object, inputs, settings, workers))
  summarise_assessment(object, reps, settings)
}

# All passes: the matched bootstrap replicates, the sorted null eigenvalues,
# the noise replicates' fractions of each input's sum of squares (sorted
# within each input) and the fit's fractions.
resample <- function(object, inputs, settings, workers) {
  f <- object$projection$factor
  plan <- assess_plan(inputs$items, settings$n)
  streams <- assess_streams(settings$seed, plan$chunks)
  jobs <- resample_jobs(plan, object, inputs, settings, workers, streams)
  batches <- assess_batches(settings$B, settings$null, settings$noise, settings$n, settings$N, length(jobs))
  fit <- fit_coordinates(object)
  out <- list(values = matrix(NA_real_, settings$n, settings$B),
              share = array(NA_real_, c(settings$N, settings$n, settings$B)),
              cos = matrix(NA_real_, settings$n, settings$B),
              explained = array(NA_real_, c(settings$N, settings$n, settings$B)),
              noise_strength = array(NA_real_, c(settings$N, settings$n, length(noise_cuts(settings$n)), settings$noise)),
              M = array(NA_real_, c(settings$n, settings$n, settings$B)),
              band = array(NA_real_, c(settings$N + 1L, settings$n, assess_split_max, settings$B)),
              total = matrix(NA_real_, settings$N, settings$B),
              null_values = matrix(NA_real_, settings$n, settings$null),
              gauss_values = matrix(NA_real_, settings$n, settings$B))
  for (p in seq_along(batches$boot)) {
    pass <- if (length(batches$boot) > 1L) sprintf("pass %d of %d, ", p, length(batches$boot)) else ""
    grams <- pass_grams(workers, jobs, plan, f, batches, p, settings, fit, streams$gauss,
                        what = paste0(pass, "resampling"))
    out$fit_explained <- grams$explained
    out$fit_grams <- grams$grams
    out$fit_order <- grams$order
    out$fit_band <- grams$band
    out$fit_total <- grams$total
    # The n x n work of each replicate, where the workers are.
    done <- run_jobs(workers, replicate_tasks(grams$reps, workers), analyse_replicates,
                     Z0 = fit$Z0, V0 = fit$V0, f = f, weight = settings$weight, FFt = fit$FFt,
                     what = paste0(pass, "decomposing"), unit = "replicate")
    rm(grams)
    out <- store_replicates(out, unlist(done, recursive = FALSE))
  }
  out$V0 <- fit$V0
  out$FZ0 <- factor_t_times(f, fit$Z0)
  out
}

# The jobs of every pass: ranges of whole chunks with their random streams
# and, once drawn, their chunks' null counts (of the kept rows, counted by a
# pass of their own where the fit left rows out).
resample_jobs <- function(plan, object, inputs, settings, workers, streams) {
  rows <- settings$rows
  jobs <- assess_job_list(plan, inputs, object, streams, rows)
  names(jobs) <- names(plan$jobs)
  if (any(rows < object$rows)) plan$chunk_rows <- kept_chunk_rows(workers, jobs, plan, rows, inputs)
  counts <- null_counts(plan, rows, settings$null, streams$parent)
  for (j in seq_along(jobs)) jobs[[j]]$counts <- counts[plan$jobs[[j]]$chunks, , , drop = FALSE]
  jobs
}

# The fit in the coordinates the replicates are compared in: F F' (for the
# Frobenius scale of a Gram matrix in y coordinates), the fit's
# eigenvectors in z coordinates (Z0, unit columns) and its v (V0, unit
# columns); its shares and the reciprocal condition of its factor (to
# know the fitted data again). The classic route's eigenvectors come from
# Gram matrices, so its shares carry rounding of the squared condition:
# share_rcond is then rcond squared.
fit_coordinates <- function(object) {
  f <- object$projection$factor
  n <- ncol(object$v)
  # Of centred rows, the factor is in the coordinates of centring_basis(), and so is v here.
  v <- if (isTRUE(object$center)) crossprod(centring_basis(nrow(object$v)), object$v) else object$v
  Z0 <- factor_t_solve(f, v)
  rc <- rcond(f$R, triangular = TRUE)
  gram <- identical(object$method, "gram")
  list(FFt = tcrossprod(factor_times(f, diag(n))), Z0 = unit_columns(Z0),
       V0 = unit_columns(v), share = object$share,
       rcond = rc, share_rcond = if (gram) rc^2 else rc, gram = gram)
}

# The data's Gram matrices G_i in the fit's coordinates (y = d F^-1 / c_i)
# sum to the identity for the fitted data, and give the fit's shares
# z' G_i z, to rounding that grows with the factor's condition and the rows
# (thresholds.R). Other data are refused, naming the inputs whose shares
# are not the fit's (an exchange of inputs leaves the sum as it is).
check_fitted_grams <- function(G, fit, settings) {
  n <- settings$n
  margin <- fitted_gram_margin * (n + sqrt(sum(settings$rows))) * .Machine$double.eps
  tol <- margin / fit$rcond
  tol_share <- margin / fit$share_rcond
  total_off <- max(abs(Reduce(`+`, G) - diag(n)))
  share_off <- vapply(seq_along(G), function(i) {
    max(abs(colSums(fit$Z0 * (G[[i]] %*% fit$Z0)) - fit$share[i, ]))
  }, 0)
  if (isTRUE(total_off <= tol && all(share_off <= tol_share))) return(invisible(NULL))
  # The data are the fit's, as far as the sum tells; on the classic route,
  # shares they do not give are the fit's own error.
  if (isTRUE(total_off <= tol) && fit$gram) lost_accuracy_error(max(share_off))
  off <- share_off > tol_share
  which_inputs <- if (any(off)) toString(settings$subjects[off]) else "`x`"
  not_fitted_error(sprintf(paste0(
    "the values of %s differ: in the fit's coordinates the Gram matrices of its inputs sum ",
    "to the identity within %.1e and give its shares within %.1e, and these are %.2g and %.2g ",
    "from them."), which_inputs, tol, tol_share, total_off, max(share_off)))
}

# Pass p over the data for the bootstrap, null and noise replicates of
# `batches` (progress saying `what`), which also checks that the data are
# the fit's (`fit` as fit_coordinates() gives it): each replicate's Gram
# matrices (lower triangles), as list(kind, at, G), in `reps`, with the
# Gaussian replicates of the pass (drawn from the data's Gram matrices and
# `gauss_stream` where they are decomposed), and the fit's fractions of each
# input's sum of squares along each component (`explained`, from the data's
# Gram matrices) and its shares between neighbours (`band`, share_band()).
pass_grams <- function(workers, jobs, plan, f, batches, p, settings, fit, gauss_stream, what) {
  N <- settings$N
  rows <- settings$rows
  at <- lapply(batches, `[[`, p)
  results <- run_jobs(workers, jobs, assess_job, factor = f, boot = at$boot, null = at$null,
                      noise = at$noise, N = N, size = plan$size, what = what)
  sums <- pass_sums(results, plan, N)
  rm(results)
  G <- lapply(sums$gram, unpack_lower, n = settings$n)
  check_fitted_grams(G, fit, settings)
  grams <- list(boot = boot_grams, null = null_grams, noise = noise_grams)
  reps <- lapply(names(grams), function(kind) lapply(seq_along(at[[kind]]), function(j) {
    list(kind = kind, at = at[[kind]][j], G = grams[[kind]](sums, j, N, rows, settings$rule, fit$FFt))
  }))
  reps <- c(unlist(reps, recursive = FALSE), gauss_replicates(G, at$gauss, gauss_stream, rows, settings$rule))
  fr <- strength_fractions(fit$share, fit$Z0, G, fit$FFt)
  pairs <- share_pairs(fit$Z0, lapply(G, `%*%`, fit$Z0), fit$Z0, fr$W)
  list(reps = reps, explained = fr$explained, grams = fr$grams, order = fr$order, total = fr$total,
       band = share_band(pairs, assess_split_max - 1L))
}

# The replicates of a pass in their places (one that lost rank stays NA).
store_replicates <- function(out, done) {
  for (m in done) {
    if (is.null(m$values)) next
    if (m$kind == "null") {
      out$null_values[, m$at] <- m$values
    } else if (m$kind == "noise") {
      out$noise_strength[, , , m$at] <- m$strength
    } else if (m$kind == "gauss") {
      out$gauss_values[, m$at] <- m$values
    } else {
      out$values[, m$at] <- m$values
      out$share[, , m$at] <- m$share
      out$explained[, , m$at] <- m$explained
      out$cos[, m$at] <- m$cos
      out$M[, , m$at] <- m$M
      out$band[, , , m$at] <- m$band
      out$total[, m$at] <- m$total
    }
  }
  out
}

# A job of replicates: each one's components, matched to the fit's for a
# bootstrap replicate (and their eigenvalues alone for a Gaussian one, whose
# Gram matrices are drawn here), the eigenvalues alone for a null one, each
# input's fractions of its sum of squares, sorted decreasingly, for a noise
# one (NULL values for one that lost rank). The ticks count the replicates
# of the pass, those of the jobs before this one (`before` of `all`) first.
analyse_replicates <- function(job, Z0, V0, f, weight, FFt, tick = no_tick) {
  n <- nrow(Z0)
  full <- sym_index(n)$full
  lapply(seq_along(job$reps), function(k) {
    r <- job$reps[[k]]
    G <- if (r$kind == "gauss") gauss_grams(r, FFt) else r$G
    comp <- replicate_components(lapply(G, unpack_lower, n = n, full = full), weight, FFt, r$kind)
    tick(job$before + k, job$all)
    if (is.null(comp)) return(list(kind = r$kind, at = r$at, values = NULL))
    m <- switch(r$kind, null = list(values = comp$values),
                noise = list(values = comp$values, strength = replicate_strengths(comp)),
                gauss = list(values = comp$values[match_components(crossprod(Z0, comp$U))]),
                boot = matched_replicate(comp, Z0, V0, f))
    c(list(kind = r$kind, at = r$at), m)
  })
}

# The replicates' n x n work cut into tasks: on workers, a few per worker
# (each task is a round trip to a worker, which costs more than the n x n
# work of a few replicates), each taking every k-th replicate so that the
# costlier bootstrap ones are spread evenly; in this process, more of them
# for the progress.
replicate_tasks <- function(grams, workers) {
  parts <- min(length(grams), task_count(workers, assess_replicate_tasks, assess_jobs))
  reps <- lapply(seq_len(parts), function(p) grams[seq.int(p, length(grams), by = parts)])
  before <- cumsum(c(0L, lengths(reps)))
  kinds <- vapply(grams, `[[`, "", "kind")
  label <- sprintf("%d bootstrap, %d Gaussian, %d null and %d noise replicates", sum(kinds == "boot"),
                   sum(kinds == "gauss"), sum(kinds == "null"), sum(kinds == "noise"))

  tasks <- lapply(seq_len(parts), function(p) {
    list(reps = reps[[p]], before = before[p], all = length(grams), subject = paste("the eigenproblems of", label))
  })
  names(tasks) <- rep(label, parts)
  tasks
}

# The noise replicates: the smallest p-value of the noise test,
# 1 / (1 + noise), must reach its Bonferroni level (1 - level) / N, or no
# component could be present; by default twice as far (or 100).
noise_replicates <- function(noise, N, level) {
  if (is.null(noise)) return(max(100L, as.integer(ceiling(2 * N / (1 - level) - 1e-9))))
  check_count(noise, "noise", assess_min_replicates)
  least <- ceiling(N / (1 - level) - 1 - 1e-9)
  if (noise < least) {
    argument_error(sprintf(paste0(
      "`noise` must be at least %d with %d inputs at `level` %g: the noise test's smallest ",
      "p-value, 1 / (1 + noise), must reach (1 - level) / %d."), least, N, level, N))
  }
  as.integer(noise)
}

# The inputs of an assessment must be those of the fit: the same inputs in
# the same order, their rows (counts, and names where the fit's U has them)
# and columns. The values are checked by the first pass (check_fitted_grams()).
check_same_inputs <- function(object, inputs) {
  check_same_names(inputs$labels, names(object$rows), "inputs", "`x`")
  rows <- vapply(inputs$items, function(input) nrow(input$m), integer(1L))
  for (i in which(rows != object$rows)) {
    not_fitted_error(sprintf("%s has %d rows; the fitted one had %d.", inputs$items[[i]]$subject,
                             rows[i], object$rows[[i]]))
  }
  n <- nrow(object$v)
  if (ncol(inputs$items[[1L]]$m) != n) {
    not_fitted_error(sprintf("its inputs have %d columns; the fitted ones had %d.",
                             ncol(inputs$items[[1L]]$m), n))
  }
  if (!is.null(rownames(object$v))) check_same_names(inputs$colnames, rownames(object$v), "columns", "`x`")
  for (i in seq_along(inputs$items)) {
    fitted <- if (!is.null(object$u[[i]])) rownames(object$u[[i]])
    given <- rownames(inputs$items[[i]]$m)
    if (!is.null(fitted) && !is.null(given)) check_same_names(given, fitted, "rows", inputs$items[[i]]$subject)
  }
}

# Names `given` of the `what` of `subject` against the `fitted` ones: in
# another order, or others.
check_same_names <- function(given, fitted, what, subject) {
  if (identical(unname(given), unname(fitted))) return(invisible(NULL))
  show <- function(v) {
    v <- if (is.null(v)) "none" else sprintf("\"%s\"", v)
    if (length(v) > 4L) paste(toString(v[seq_len(4L)]), "...") else toString(v)
  }
  if (length(given) == length(fitted) && setequal(given, fitted) && !anyDuplicated(fitted)) {
    first <- which(given != fitted)[1L]
    not_fitted_error(sprintf("%s has the %s of the fitted data in another order: %s at %d, where the fit has %s.",
                             subject, what, show(given[first]), first, show(fitted[first])))
  }
  if (length(given) != length(fitted)) {
    not_fitted_error(sprintf("%s has %d %s; the fitted data had %d.", subject, length(given), what,
                             length(fitted)))
  }
  differ <- which(is.na(given) | is.na(fitted) | given != fitted)
  not_fitted_error(sprintf("%s names its %s %s where the fitted data had %s (%d differ).", subject, what,
                           show(given[differ]), show(fitted[differ]), length(differ)))
}

not_fitted_error <- function(what) {
  argument_error(paste("`x` must be the data `object` was fitted to, but", sub("^`x` ", "it ", what)))
}
