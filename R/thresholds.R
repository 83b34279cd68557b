# Every numerical threshold of hogsvd() and project(), with why it has its
# value. Messages that quote one derive their words from it.

# Relative size below which a diagonal element of a pivoted triangular factor
# counts as zero: the numerical rank.
rank_tol <- 1e-12

# The fewest primaries the experiments of a MultiAssayExperiment must share:
# with one shared column the basis V is a single number and there is nothing
# to compare.
min_shared_columns <- 2L

# An input with at most this many rows per column goes into the stack as it
# is: reducing it first would cost more than it saves. Measured over N x n =
# 50 x 300, 20 x 150 and 100 x 50 at 1.33, 2 and 3 rows per column
# (bench/hogsvd.R, part "shapes", results-hogsvd-shapes-2026-12-25.txt in git history, the
# second set): stacking as it is was as fast or faster at 1.33 and 2 in all
# three with OpenBLAS and in all but one (3 % slower) with reference BLAS;
# at 3 reducing first won for n = 300 with both and for n = 150 with
# reference BLAS. Re-measured with the blocks W_i from one product each and
# W_i Zd formed once (results-hogsvd-shapes-2026-12-26.txt, 9 cores):
# stacking as it is won at 1.33 in all three with both builds (so 1 would
# lose), and at 2 and 3 with OpenBLAS; with reference BLAS it won at 2 for
# n = 150 and 50 but lost by 8 % for n = 300, and lost at 3 for n = 300
# (by 26 %). 2 stays the point where neither build loses much.
stack_raw_ratio <- 2

# Reciprocal condition (LAPACK's 1-norm estimate, pessimistic by up to a
# factor n) of the Cholesky factor from which an inverse of G_i + pi I is
# trusted; below it a QR of [W_i; sqrt(pi) I] is used. Rows of an orthonormal
# Q, as W_i is, are rarely worse.
cholesky_rcond <- 1e-4

# Reciprocal condition of the stacked factor from which the U pass multiplies
# by R^-1 C instead of solving: the rebuilt inputs then stay within about
# 1e-13.
product_rcond <- 1e-3

# An input whose rounding through F would reach 2^this * eps of its own size
# (its columns' scales far from the stack's, see far_scaled()) is rebuilt
# through V instead.
own_scale_bits <- 10

# Sums of squares above this are exact to rounding (no square of an entry
# that matters can have underflowed), so col_norms() takes their roots.
safe_square_min <- 2^-900

# Memory (MB) of the factors R_i^-1 fused into one product: large enough for
# a threaded BLAS to use its cores, small enough to stay in cache for a
# single-threaded one.
fuse_mb <- 4

# Reciprocal condition of the stacked triangular factor from which the blocks
# W_i come from a triangular solve rather than from forming Q: they are then
# orthonormal to within about 1e-13.
stack_solve_rcond <- 1e-3

# Rows of the stack whose largest magnitudes all lie within 2^this of the
# largest go into its QR as stacked: Householder's rounding in a row, about
# eps times the largest rows, then stays within 2^this * eps of the row's own
# size. Rows further apart are sorted by decreasing size first.
unsorted_row_bits <- 10

# Relative gap below which two eigenvalues count as one repeated eigenvalue.
tie_tol <- 1e-8

# Singular values of the stacked blocks W_i of all inputs but one (columns of
# unit length, orthonormal together) up to this are rounding: the directions
# they leave are the one input's own. Rounding in the W_i stays below about
# 1e-12; a real share of (1e-8)^2 lies far below tol in any case.
owned_null_tol <- 1e-8

# In the space of a repeated eigenvalue, an input's own part is where it
# carries more than this share; parts that overlap by more than this are no
# basis; weights further apart than this separate parts shared alike.
part_cut <- 0.5

# Entries of v within this relative distance of its largest magnitude count
# as tied for the sign rule (the first of them is made positive).
sign_tie_tol <- 1e-8

# Inputs whose magnitudes differ by more than 2^this cannot sit side by side
# in the stack: the smaller one's rows of Q would reach the subnormal range.
magnitude_bits <- 1000

# Imaginary parts of the classic route's eigenvalues up to this times the
# largest |eigenvalue| are rounding; so is a departure of its eigenvalues from
# [1, lambda_max] of this relative size.
gram_slack <- sqrt(.Machine$double.eps)

# The memory a block of rows may take by default (MB), and the fewest rows a
# block has per column: the n rows of the factor carried from block to block
# then add at most a quarter to the work.
default_block_mb <- 16
min_block_ratio <- 4

# The memory (MB) of a block of an in-memory base matrix where neither
# block_rows nor the option is given: such a block stays in cache through
# its QR and product. Measured on 3 x 200000 x 100 (bench/hogsvd.R): with
# reference BLAS hogsvd() took 1.38x one QR of the stack at 4 MB, 1.93x at
# 16; with OpenBLAS on 5 cores 4 MB was as fast as 16, 1 MB slower.
memory_block_mb <- 4

# The fewest rows per column of a range of rows that is a task of its own:
# combining its n x n factor with another's (a QR of 2n x n) then adds at
# most a few per cent to the work of reducing it.
min_range_ratio <- 32

# The most ranges of rows an input is split into: enough to keep the workers
# of a large machine busy (15 cores here), few enough that the tree of their
# factors stays a small share of the work on any input.
max_input_ranges <- 64L

# Tasks per forked worker in the reduction, whose results are n x n factors:
# enough that the tasks even out between workers of unequal speed.
forked_tasks_per_worker <- 3L

# A result of a forked worker of at least this many cells comes back through
# a file rather than the worker's socket.
file_return_cells <- 2^20

# A block of at least this many cells is collected young once done: smaller
# blocks leave little garbage, and a collection costs milliseconds.
gc_block_cells <- 2^20

# Progress appears after this many seconds of work, at most this often.
progress_delay <- 2
progress_interval <- 0.5

# assess(): a chunk of rows (one block, with its own random streams) holds
# about this many values, and at least this many rows; a pass is cut into
# about this many jobs (a number with many divisors, so that 2, 3, 4, 6, 8 or
# 12 workers share them evenly); the sums the jobs of one pass send back take
# at most this many MB, more replicates going into further passes.
assess_chunk_cells <- 2^18
assess_min_chunk <- 64L
assess_jobs <- 24L
assess_pass_mb <- 256
# assess(): the replicates' n x n work goes to workers in this many tasks
# per worker (a task is a round trip of about 10 ms; 24 of them took longer
# than the work they carried).
assess_replicate_tasks <- 2L

# assess(): an input's bootstrap keeps at least this many units of rows (and
# at least n^2, above the n(n+1)/2 distinct entries of a Gram matrix, so that
# a replicate's fluctuation is not confined to a smaller space). Grouping g
# rows adds noise to the bootstrap's variance estimate, relative
# (kurtosis - 3 + 2g) / m against (kurtosis - 1) / m for single rows:
# negligible once there are about a thousand units. The units' Gram matrices
# are formed in runs of at most about this many values.
assess_min_units <- 1000L
assess_unit_cells <- 2^21

# A replicate has lost the rank the decomposition needs, and is left out,
# when an input's regularised Gram matrix in the replicate's coordinates
# (A_i + w I, the A_i summing to I) has a reciprocal condition (1-norm, from
# the matrix and its inverse) below this times n eps. Its entries are formed
# to about n eps of its largest, and exactly singular ones measured at most
# 0.9 n eps (n = 4 to 100, 40 to 10^4 rows): the margin keeps eigenvalues of
# rounding out, and keeps in an input that carries down to about 1e-12 of a
# direction (n = 4; 2e-11 for n = 100).
replicate_rcond_eps <- 2^10

# assess() refuses data that are not the fitted data: in the fit's
# coordinates the inputs' Gram matrices sum to the identity within rounding,
# which grows with the factor's condition and the rows (measured at most 5 n
# eps / rcond for 160 rows and 25 eps / rcond for 3 x 10^6 rows, n = 6);
# this times (n + sqrt(rows)) eps / rcond is allowed.
fitted_gram_margin <- 16

# Fewest bootstrap and null replicates assess() accepts: fewer give no
# percentile at the usual levels.
assess_min_replicates <- 20L

# Without centring, hogsvd() says which inputs' row means carry more than
# this share of their sum of squares: then most of what the decomposition
# compares is the rows' overall levels, not their patterns across the
# columns, and the first components mostly follow the means.
row_mean_share <- 0.5
# ... and more than this many times the 1 / n that row means carry of rows
# without a level (so that two or three columns of noise say nothing).
row_mean_excess <- 2

# assess(): components whose eigenvectors the replicates turn within their
# plane by a median angle of at least this many degrees form a group. Once
# matched, a replicate turns a pair by at most 45 degrees, where the match
# is a coin flip, and by a median 22.5 in a plane of equal eigenvalues.
# Measured on the grid of planted designs (bench/assess-calibration.R
# --designs, 150 draws a cell, results-assess-designs-2026-12-26.txt):
# at 15 degrees 7 % of the components of the low-rank and N = 5 designs
# were unresolved, at 20 under 1 %, with the share intervals covering 93.6
# and 94.6 % in the worst cell; at 30 nothing was grouped, and the
# isolated components of equal eigenvalue of the first design, reported
# one by one, covered 90 %.
assess_group_angle <- 20

# assess(): the largest set of components with overlapping lambda intervals
# whose space is re-based on the inputs' split (split_components()); a
# longer run gives its first this many. With rows only 1.5 times the
# columns, the nine planted components of the grid's cell (i) chain into
# one set of nine; a larger set is the bulk of noise near 1, whose space no
# split describes (and whose basis in each replicate would cost k^3 per
# sweep).
assess_split_max <- 16L

# assess(): an input present above noise along a component does not carry
# it when its share is under this fraction of an equal share and surely
# under that of every input holding at least an equal share
# (carrying()). On the grid's cell (i) this found 84 % of the specific
# components against 80 % without it (24 draws; 75 against 72 % in 100),
# and changed no call in the full-rank or pooled cells (any share under
# 1/N, without the bound on its size, made planted common and mixed
# components of 5 inputs specific where shares of 0.17 and 0.22 differed
# beyond their small spread).
assess_leaning_share <- 0.5

# assess(): the cuts for which each noise replicate keeps its strengths
# with its components from the cut down turned as one set
# (replicate_strengths()). The fit's set of equal shares is its lowest
# components, and the test takes the replicate's set that begins at or
# above the fit's, so a replicate's reference is no stronger than the
# fit's set calls for (all components one set raised it where the set is a
# few components of many) at cuts x the memory of one.
assess_noise_cuts <- 8L

# assess(): noise replicates sum the permuted rows' crossproducts in the
# data's own columns and take them to the fit's coordinates once, which
# squares the factor's condition in their rounding; at this reciprocal
# condition or above that costs at most 8 of the 16 digits (below it, the
# rows go to the fit's coordinates first).
noise_raw_rcond <- 1e-4
