# Every numerical threshold of hogsvd() and project(), with why it has its
# value. Messages that quote one derive their words from it.

# Relative size below which a diagonal element of a pivoted triangular factor
# counts as zero: the numerical rank.
rank_tol <- 1e-12

# An input with at most this many rows per column goes into the stack as it
# is: reducing it first would cost more than it saves. Measured over N x n =
# 50 x 300, 20 x 150 and 100 x 50 at 1.33, 2 and 3 rows per column
# (bench/hogsvd.R, part "shapes"): stacking as it is was faster at 1.33 in
# all three with reference BLAS and two with OpenBLAS, even to 10 % either
# way at 2, slower at 3 in all but one.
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

# Memory (MB) of the blocks W_i (or factors R_i^-1) fused into one product:
# large enough for a threaded BLAS to use its cores, small enough to stay in
# cache for a single-threaded one.
fuse_mb <- 4

# Reciprocal condition of the stacked triangular factor from which the blocks
# W_i come from a triangular solve rather than from forming Q: they are then
# orthonormal to within about 1e-13.
stack_solve_rcond <- 1e-3

# Relative gap below which two eigenvalues count as one repeated eigenvalue.
tie_tol <- 1e-8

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

# A block of at least this many cells is collected young once done: smaller
# blocks leave little garbage, and a collection costs milliseconds.
gc_block_cells <- 2^20

# Progress appears after this many seconds of work, at most this often.
progress_delay <- 2
progress_interval <- 0.5
