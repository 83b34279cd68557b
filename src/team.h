// How both phases run on the thread team: the size of the team, which indices
// a member owns, how a member's failure reaches the calling thread, and how a
// user interrupt stops the team.
#ifndef TARNWICK_TEAM_H
#define TARNWICK_TEAM_H

#include "blas_threads.h"
#include "interrupt.h"

#include <cstdint>
#include <exception>
#include <vector>

namespace tarnwick {

// Indices begin ... end - 1 of 0 ... N - 1 for member t of a team of T,
// contiguous, the same split as OpenMP's static schedule.
struct Block {
    std::uint32_t begin;
    std::uint32_t end;
};
Block block_of(std::uint32_t N, std::uint32_t T, std::uint32_t t);

// This member's block, inside the parallel region, with N > 0.
Block static_block(std::uint32_t N);

// Member number inside the parallel region (0 outside it).
unsigned member_number();

// What the members of one region share besides the phase's own data. Made on
// the calling thread before the region; only the calls marked so are made
// inside it.
class Team {
public:
    Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // Members to ask the region for: the runtime's default team size within
    // OMP_THREAD_LIMIT, or one in a forked child, where the parent's worker
    // threads do not exist.
    unsigned size() const { return size_; }

    // Inside the region, before each unit of work: false once the team stops.
    // On member 0, the calling thread, it first asks R about an interrupt.
    bool go_on(unsigned member) noexcept;

    // Inside the region, in a catch block: the member stops and its failure
    // is kept.
    void fail(unsigned member) noexcept;

    // Inside the region, once a member has stopped. Member 0 then waits for
    // the others and keeps asking R about an interrupt meanwhile.
    void leave(unsigned member) noexcept;

    // Calling thread, after the region. An interrupt stops the call whatever
    // the members did: Rcpp's interrupt exception, turned into R's interrupt
    // by the .Call routine. Otherwise the failure of the lowest-numbered
    // member that failed, which is the failure at the lowest index whatever
    // the team size, with its console line.
    void finish() const;

private:
    bool stopped() const noexcept;

    unsigned size_;
    std::vector<std::exception_ptr> failures_;
    InterruptWatch interrupt_;
    // Carry no data, so relaxed atomic access is enough; the end of the
    // region publishes the members' work.
    int stop_;
    unsigned finished_;
};

namespace detail {

template <typename Units, typename Body>
void work_block(Team& team, unsigned member, std::uint32_t N, const Units& units_of, const Body& body) {
    const Block block = static_block(N);
    for (std::uint32_t i = block.begin; i < block.end; ++i) {
        const std::uint32_t units = units_of(i);
        for (std::uint32_t k = 0; k < units; ++k) {
            if (!team.go_on(member)) return;
            body(i, k);
        }
    }
}

// Members of a team of T whose block holds any unit of work.
template <typename Units>
unsigned members_with_work(std::uint32_t N, unsigned T, const Units& units_of) {
    unsigned busy = 0;
    for (unsigned t = 0; t < T; ++t) {
        const Block block = block_of(N, T, t);
        for (std::uint32_t i = block.begin; i < block.end; ++i) {
            if (units_of(i) > 0) {
                ++busy;
                break;
            }
        }
    }
    return busy;
}

}  // namespace detail

// Runs one phase as one parallel region: index i of 0 ... N - 1 has
// units_of(i) units of work, and body(i, k) does unit k of it; every member
// takes its static block of indices, in ascending order, and their units in
// order. `order` is the order of the matrices the units hand to BLAS. Throws
// what Team::finish() throws; the BLAS thread setting is back before.
template <typename Units, typename Body>
void run_on_team(std::uint32_t N, unsigned order, Units units_of, Body body) {
    if (N == 0) return;
    Team team;
    const BlasThreadGuard blas(team.size(), detail::members_with_work(N, team.size(), units_of), order);
#pragma omp parallel num_threads(team.size())
    {
        const unsigned member = member_number();
        try {
            detail::work_block(team, member, N, units_of, body);
        } catch (...) {
            team.fail(member);
        }
        team.leave(member);
    }
    team.finish();
}

}  // namespace tarnwick

#endif
