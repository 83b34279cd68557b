// What both phases share about the thread team: which indices a member owns,
// and how a member's failure reaches the calling thread.
#ifndef TARNWICK_TEAM_H
#define TARNWICK_TEAM_H

#include <cstdint>
#include <exception>
#include <vector>

namespace tarnwick {

// Indices begin ... end - 1 of 0 ... N - 1, contiguous, the same split as
// OpenMP's static schedule. Call inside the parallel region, with N > 0.
struct Block {
    std::uint32_t begin;
    std::uint32_t end;
};
Block static_block(std::uint32_t N);

// The most members the next region without a thread count will have, as the
// calling thread sees it before the region.
unsigned coming_team_size();

// How many members of a team of `team` own at least one index below `limit`
// under the split of static_block(N). Calling thread, before the region.
unsigned members_owning_below(std::uint32_t N, unsigned team, std::uint32_t limit);

// Member number inside the parallel region (0 outside it).
unsigned member_number();

// One slot per possible member, made before the region. A member stops at its
// first failure and records it; after the region, the calling thread rethrows
// the failure of the lowest-numbered member that failed, which is the failure
// at the lowest index, whatever the team size.
class TeamFailures {
public:
    TeamFailures();
    // Inside a catch block of a member.
    void record(unsigned member) noexcept;
    // Calling thread, after the region: writes the console line and rethrows.
    void rethrow_first() const;

private:
    std::vector<std::exception_ptr> slots_;
};

}  // namespace tarnwick

#endif
