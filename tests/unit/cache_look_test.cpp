// How a run finds out what of IN is in memory: cachestat where it
// answers, a mapping's mincore where the kernel tells its truth to this
// caller, nothing elsewhere (then every page counts as in memory).

#include "page_cache.h"

#include <gtest/gtest.h>

namespace {

using keyveil::CacheLook;
using keyveil::CachestatAnswer;

TEST(CacheLook, CachestatWhereItAnswersElseTheMappingWhereTrue)
{
    struct Case {
        const char* name;
        CachestatAnswer answer;
        bool owner_or_fowner;
        bool may_write;
        CacheLook look;
    };
    const Case cases[] = {
        {"cachestat answers the owner", CachestatAnswer::answered, true, false,
         CacheLook::cachestat},
        {"cachestat answers a reader (before it checked rights)", CachestatAnswer::answered, false,
         false, CacheLook::cachestat},
        {"no cachestat, the owner or root", CachestatAnswer::no_such_call, true, false,
         CacheLook::mapping},
        {"no cachestat, a writer", CachestatAnswer::no_such_call, false, true, CacheLook::mapping},
        {"no cachestat, a reader only: mincore reports every page", CachestatAnswer::no_such_call,
         false, false, CacheLook::none},
        {"cachestat refuses a reader only", CachestatAnswer::refused, false, false,
         CacheLook::none},
        // The kernel refuses on the same grounds as mincore lies: whatever
        // the process thinks of its rights, the mapping would not tell.
        {"cachestat refuses one that thinks it may write", CachestatAnswer::refused, false, true,
         CacheLook::none},
        {"cachestat fails otherwise (a filesystem it does not serve)", CachestatAnswer::failed,
         true, true, CacheLook::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyveil::how_to_look(c.answer, c.owner_or_fowner, c.may_write), c.look);
    }
}

}  // namespace
