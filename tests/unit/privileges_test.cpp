// Which privileges a rewrite in place gives back: only what its own write
// took, and nothing where another program changed the file's owner, group,
// mode or capability meanwhile.

#include "privileges.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

namespace {

using keyveil::bits_a_write_takes;
using keyveil::GiveBack;
using keyveil::privileges_to_give_back;
using keyveil::PrivilegeState;
using keyveil::Writer;

// The three writers differ in the two facts that decide what a write clears: whether CAP_FSETID is
// held, and whether the writer belongs to the file's group.
constexpr Writer kRoot{.fsetid = true, .in_group = true};
constexpr Writer kMember{.fsetid = false, .in_group = true};
constexpr Writer kOutsider{.fsetid = false, .in_group = false};

// Owner 1000 and group 100 are the same unless a case says otherwise, so a 1001 or 101 in the
// table marks a change made by another program.
PrivilegeState file(mode_t mode, bool capability = false, uid_t owner = 1000, gid_t group = 100)
{
    return {.owner = owner, .group = group, .mode = mode, .capability = capability};
}

struct WriteCase {
    const char* name;
    mode_t mode;
    Writer writer;
    // The mask of bits that go away, not the mode that is left.
    mode_t taken;
};

TEST(Privileges, WhatAWriteTakes)
{
    // Group execution is the 010 bit. 06755 has it, so both bits go even for a member; 02745 does
    // not, and then membership decides whether set-group-ID stays.
    const std::vector<WriteCase> cases = {
        {"set-user-ID, from a writer without CAP_FSETID", 04755, kMember, S_ISUID},
        {"both, group execution on", 06755, kMember, S_ISUID | S_ISGID},
        {"set-group-ID without group execution stays for a member", 02745, kMember, 0},
        {"set-group-ID without group execution goes for an outsider", 02745, kOutsider, S_ISGID},
        {"both, for an outsider", 06755, kOutsider, S_ISUID | S_ISGID},
        {"nothing from a writer with CAP_FSETID", 06755, kRoot, 0},
        {"no privileged bits", 0755, kMember, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bits_a_write_takes(c.mode, c.writer), c.taken);
    }
}

// `recorded` is the state before the run's write and `now` the state found afterwards; `bits` and
// `capability` are what should be restored, 0 and false meaning nothing.
struct GiveBackCase {
    const char* name;
    PrivilegeState recorded;
    Writer writer;
    bool wrote;
    PrivilegeState now;
    mode_t bits;
    bool capability;
};

TEST(Privileges, GivesBackOnlyWhatTheRunsOwnWriteTook)
{
    // The state now has to be the recorded one less what the writer's own write takes. For a
    // member, 06755 should have become 0755: finding that gives back 06000, while 04755 or 0750
    // cannot come from that write alone, so nothing is restored. For root the bits should not have
    // moved, so any that are missing were cleared by someone else. One difference is tolerated:
    // from an outsider, 06745 may also be found as 02745, and then only 04000 comes back.
    const std::vector<GiveBackCase> cases = {
        // What the write took comes back, each privilege on its own too.
        {"all three", file(06755, true), kMember, true, file(0755), S_ISUID | S_ISGID, true},
        {"only set-user-ID", file(04755), kMember, true, file(0755), S_ISUID, false},
        {"only set-group-ID", file(02755), kMember, true, file(0755), S_ISGID, false},
        {"only a capability", file(0755, true), kMember, true, file(0755), 0, true},
        {"root: only the capability, the bits stayed", file(06755, true), kRoot, true, file(06755),
         0, true},
        {"root: a capability alone", file(0755, true), kRoot, true, file(0755), 0, true},
        {"the sticky bit and the rest of the mode kept", file(07751, true), kMember, true,
         file(01751), S_ISUID | S_ISGID, true},
        {"an outsider's write took set-group-ID without group execution", file(06745), kOutsider,
         true, file(0745), S_ISUID | S_ISGID, false},
        {"an older kernel left it", file(06745), kOutsider, true, file(02745), S_ISUID, false},
        {"a member keeps set-group-ID without group execution", file(06745, true), kMember, true,
         file(02745), S_ISUID, true},
        // Nothing to give back.
        {"nothing recorded", file(0755), kMember, true, file(0755), 0, false},
        {"root: bits without a capability", file(06755), kRoot, true, file(06755), 0, false},
        {"the run never wrote", file(06755, true), kMember, false, file(0755), 0, false},
        {"the run never wrote, the file as recorded", file(06755, true), kRoot, false,
         file(06755, true), 0, false},
        // Another program changed the file: nothing comes back.
        {"root: set-user-ID cleared by another program", file(06755, true), kRoot, true,
         file(02755), 0, false},
        {"root: a write by a user without CAP_FSETID", file(04757), kRoot, true, file(0757), 0,
         false},
        {"root: a write by such a user, with a capability", file(04757, true), kRoot, true,
         file(0757), 0, false},
        {"a capability set again", file(06755, true), kMember, true, file(0755, true), 0, false},
        {"a capability set where there was none", file(04755), kMember, true, file(0755, true), 0,
         false},
        {"another owner", file(06755, true), kRoot, true, file(06755, false, 1001), 0, false},
        {"another owner, the bits cleared by the chown", file(06755, true), kMember, true,
         file(0755, false, 1001), 0, false},
        {"another group", file(06755), kMember, true, file(0755, false, 1000, 101), 0, false},
        {"a permission bit changed", file(06755), kMember, true, file(0750), 0, false},
        {"only set-group-ID cleared, where the write takes both", file(06755), kMember, true,
         file(04755), 0, false},
        {"set-group-ID without group execution cleared, for a member", file(06745), kMember, true,
         file(0745), 0, false},
        {"a bit added", file(04755), kMember, true, file(01755), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One mismatch withholds everything, the capability included: a recorded 04757 with a
        // capability, found as 0757 after root's write, yields neither.
        const GiveBack got = privileges_to_give_back(c.recorded, c.writer, c.wrote, c.now);
        // Holds only the missing bits, not a full mode: the sticky bit in 07751 was never lost, so
        // 06000 is expected and not 07000.
        EXPECT_EQ(got.bits, c.bits);
        // Checked apart from the bits because a write can drop the capability while leaving them:
        // root's write on 06755 keeps the mode, giving bits 0 and capability true.
        EXPECT_EQ(got.capability, c.capability);
    }
}

}  // namespace
