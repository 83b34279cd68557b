# A user interrupt stops calcNormS soon, on any team size, and reaches R as
# R's own interrupt condition; the next call works. Each team size runs in a
# child R that sends SIGINT to itself while a call is under way, once phase 1
# is surely over (twice its measured time), so a faster BLAS does not outrun
# the signal: phase 2 has 1770 pair terms.

test_that("an interrupt stops the pair terms within 2 s, also while member 0 waits", {
  skip_on_os("windows")
  code <- c(
    interrupt_code,
    "set.seed(8)",
    "D <- lapply(1:60, function(i) matrix(rnorm(320 * 300), 320, 300))",
    # Member 0 fails at its first pair and waits for the others, which have
    # hundreds of pairs left; only member 0 asks R about interrupts.
    "waits <- D; waits[[1]] <- waits[[1]][, -1]",
    "delay <- 2 * system.time(try(calcNormS(D, 301), silent = TRUE))[['elapsed']] + 0.1",
    "list(busy = interrupted(calcNormS(D, 300), delay),",
    "     waiting = if (threads > 1) interrupted(calcNormS(waits, 300), delay),",
    "     next_S = calcNormS(D[1:3], 300))"
  )
  set.seed(8)
  D <- lapply(1:3, function(i) matrix(rnorm(320 * 300), 320, 300))
  for (threads in 1:2) {
    result <- in_child(c(sprintf("threads <- %d", threads), code), threads = threads)
    for (case in Filter(Negate(is.null), result[c("busy", "waiting")])) {
      expect_identical(case$outcome, c("interrupt", "condition"))
      expect_lt(case$seconds, 2)
    }
    expect_equal(result$next_S, plain_s(D), tolerance = 1e-10)
  }
})
