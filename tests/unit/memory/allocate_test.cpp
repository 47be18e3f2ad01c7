// Allocating and giving back the arena: the aligned fallback block, the huge-page path and
// its diagnostics, driven through the platform seam, with the lines on standard error.
#include "memory/arena.h"

#include "platform/memory.h"
#include "platform/process.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// Drives arena::allocate() through forced failures of the platform's memory calls and compares
// what it prints with text rebuilt here. The RamAllocate fixture owns the arena, clears the forced
// failures around each test and captures both output streams; RamHugePages adds a pretended pool
// on top of it. Expected text is put together by format() and small helpers, some of which read
// the arena's own fields, so they must be called after allocate() has filled those in.
std::string format(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Defined apart from its declaration because GCC takes the format attribute there and not on a
// definition. Results longer than 511 characters are cut off.
std::string format(const char *f, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, f);
    vsnprintf(buffer, sizeof buffer, f, args);
    va_end(args);
    return buffer;
}

// The error report as the console prints it.
std::string error_report(uint32_t code, const char *text)
{
    char *system_text = platform_error_text(code);
    std::string s =
        format("%s\n   ^ERROR: %u, %s", text, code, system_text ? system_text : "(null)");
    // The text has been copied into s by now, so it can be given back.
    platform_free_error_text(system_text);
    return s;
}

// Addresses of blocks already given back cannot be known in advance.
std::string without_addresses(const std::string &s)
{
    // A zero-padded address collapses as a whole: 0x00007f12 becomes 0x#. Only lowercase digits
    // match, which is what PRIxPTR prints.
    return std::regex_replace(s, std::regex("0x[0-9a-f]+"), "0x#");
}

std::string page_size_text(uint64_t large_page_size)
{
    return format(":: page size %3u MB  ", static_cast<uint32_t>(large_page_size >> 20));
}

std::string align_line(const arena &ram)
{
    // The space before the mark is printed even for an unlocked block, so such a line ends in a
    // space and a newline.
    return format(":: align %4u MB RAM at: 0x%016" PRIxPTR " %s\n",
                  static_cast<uint32_t>(ram.size >> 20), reinterpret_cast<uintptr_t>(ram.base),
                  ram.locked ? "[LOCKED]" : "");
}

bool all_zero(const uint8_t *p, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

class RamAllocate : public ::testing::Test
{
  protected:
    arena ram;
    uint64_t large_page_size = 0;
    // Whether the system itself reported a huge page size; RamHugePages skips its tests when it
    // did not.
    bool huge_reported = false;

    void SetUp() override
    {
        platform_memory_fail_clear();
        large_page_size = large_page_minimum(&huge_reported);
        ram.report = true;
    }
    void TearDown() override
    {
        // Gives back whatever block a test left behind, also when an assertion ended the test
        // early.
        ram.reset();
        platform_memory_fail_clear();
    }

    // allocate() with what it prints captured, both streams in the order written: the
    // information lines go to standard output, the error reports to standard error.
    int allocate(uint64_t large_pages, std::string &printed)
    {
        testing::internal::CaptureStdout();
        // Standard output already points to the capture, so copying descriptor 1 over 2 sends the
        // error reports there as well. The saved copy is what makes the way back possible.
        const int saved_err = dup(2);
        dup2(1, 2);
        int rc = ram.allocate(large_pages);
        // Standard error is restored before the capture ends. Nothing between the two redirections
        // may return early, or later error output would stay diverted.
        dup2(saved_err, 2);
        close(saved_err);
        printed = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(RamAllocate, FallbackBlockWithoutHugePages)
{
    // Forced even on machines that have a real pool, so that the fallback path is taken
    // everywhere.
    platform_memory_fail(memory_call::huge_pool, ENOMEM);
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    ASSERT_NE(ram.base, nullptr);
    EXPECT_FALSE(ram.huge);
    EXPECT_EQ(ram.size, large_page_size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.base) % large_page_size, 0u);
    EXPECT_EQ(printed, page_size_text(large_page_size) + align_line(ram));
    // Whether locking works depends on the limits of the machine, so the mark is not demanded, and
    // the zero contents are checked just for a locked block.
    if (ram.locked) {
        EXPECT_TRUE(all_zero(ram.base, ram.size));
    }
    ram.base[ram.size - 1] = 1; // the whole block is ours
}

TEST_F(RamAllocate, UnlockedBlockIsUsedWithoutTheMark)
{
    platform_memory_fail(memory_call::huge_pool, ENOMEM);
    platform_memory_fail(memory_call::lock, EPERM);
    std::string printed;
    // A refused lock is no failure of the allocation: the result is still 0 and the block has its
    // full size of two large pages.
    ASSERT_EQ(allocate(2, printed), 0);
    ASSERT_NE(ram.base, nullptr);
    EXPECT_FALSE(ram.locked);
    EXPECT_EQ(ram.size, 2 * large_page_size);
    EXPECT_EQ(printed, page_size_text(large_page_size) + align_line(ram));
    EXPECT_EQ(printed.find("[LOCKED]"), std::string::npos);
}

TEST_F(RamAllocate, AlignedAllocationFailure)
{
    platform_memory_fail(memory_call::huge_pool, ENOMEM);
    platform_memory_fail(memory_call::aligned_alloc, ENOMEM);
    std::string printed;
    // The line with the alignment is printed even so, with the requested size and a zero address,
    // and the error report follows it.
    EXPECT_EQ(allocate(1, printed), -1);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_FALSE(ram.locked);
    EXPECT_EQ(
        printed,
        page_size_text(large_page_size) +
            format(":: align %4u MB RAM at: 0x%016x \n",
                   static_cast<uint32_t>(large_page_size >> 20), 0u) +
            error_report(ENOMEM,
                         format("!! %s failed to allocate RAM!", MEMORY_CALL_ALIGNED).c_str()));
    // With no block held there is nothing to give back, which is reported as -1.
    EXPECT_EQ(ram.deallocate(), -1);
}

TEST_F(RamAllocate, NothingPrintedWithoutReport)
{
    platform_memory_fail(memory_call::huge_pool, ENOMEM);
    ram.report = false;
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    EXPECT_EQ(printed, "");
}

TEST_F(RamAllocate, DeallocateTwice)
{
    // No failure is forced here, so the block may come from the pool or from the fallback; both
    // must behave the same.
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    // Remembered before the first call, to show that it clears the base and nothing else that is
    // compared below.
    uint64_t pages = ram.large_pages;
    bool locked = ram.locked;
    EXPECT_EQ(ram.deallocate(), 0);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.deallocate(), -1);
    // The flags and sizes stay until reset().
    EXPECT_EQ(ram.large_pages, pages);
    EXPECT_EQ(ram.locked, locked);
}

TEST_F(RamAllocate, ResetZeroesTheRecord)
{
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    EXPECT_EQ(ram.reset(), 0);
    const arena zero;
    EXPECT_EQ(ram.huge, zero.huge);
    EXPECT_EQ(ram.locked, zero.locked);
    EXPECT_EQ(ram.pages_requested, 0u);
    EXPECT_EQ(ram.pages, 0u);
    // The report flag is cleared too, so whoever allocates again after a reset must set it again
    // to see any lines.
    EXPECT_EQ(ram.report, false);
    EXPECT_EQ(ram.large_pages, 0u);
    EXPECT_EQ(ram.large_page_size, 0u);
    EXPECT_EQ(ram.size, 0u);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.reset(), -1);
}

// The huge-page path needs a system that reports a huge page size; the pool itself is
// pretended, with ordinary pages, so these run on machines without one.
class RamHugePages : public RamAllocate
{
  protected:
    void SetUp() override
    {
        // The base runs first because it finds out whether a huge page size was reported. A skip
        // here leaves out the test body, while TearDown() still runs.
        RamAllocate::SetUp();
        if (!huge_reported)
            GTEST_SKIP() << "no huge page size reported";
        platform_memory_pretend_huge_pool(true);
    }

    // The ordinary page size, the unit in which the pool's pages are counted.
    uint64_t page = platform_page_size();

    // The lines allocate_huge() prints after a failure, before everything is given back.
    std::string diagnostics(uint64_t received, bool pages_ok, bool mapped_ok)
    {
        // Fits a request for one large page: 2 MiB in pages of 4 KiB makes 512. Megabytes are
        // rounded down, so 100 received pages, 409600 bytes, show as 0 MB.
        uint64_t requested = large_page_size / page;
        return format(":: %s %9u MB physical RAM at: 0x#\n", MEMORY_HUGE_KIND,
                      static_cast<uint32_t>((received * page) >> 20)) +
               "\n" +
               format("Requested number of pages\t%8" PRIu64 "\tRequested %5u MB\n", requested,
                      static_cast<uint32_t>((requested * page) >> 20)) +
               format("Received  number of pages\t%8" PRIu64 "\tReceived  %5u MB\n", received,
                      static_cast<uint32_t>((received * page) >> 20)) +
               format("%s\t%8s\tpage size %5u bytes\n", MEMORY_CALL_HUGE_PAGES,
                      pages_ok ? "[OK]" : "[FAILED]", static_cast<uint32_t>(page)) +
               format("%s\t\t%8s\n", MEMORY_CALL_HUGE_LOCK, mapped_ok ? "[OK]" : "[FAILED]");
    }

    // What follows the diagnostics: the error report and the fallback block's lines.
    std::string fallback(uint32_t code)
    {
        // Reads the arena as it stands after the fallback, so the mark in its line follows what
        // locking really did.
        return "\n" +
               error_report(code,
                            "!! Failed to allocate physical RAM, the feature will be disabled!") +
               page_size_text(large_page_size) + without_addresses(align_line(ram));
    }
};

TEST_F(RamHugePages, WholeArenaFromThePool)
{
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    ASSERT_NE(ram.base, nullptr);
    EXPECT_TRUE(ram.huge);
    // This flag belongs to the fallback block; memory from the pool leaves it false.
    EXPECT_FALSE(ram.locked);
    EXPECT_EQ(ram.pages_requested, large_page_size / page);
    EXPECT_EQ(ram.pages, ram.pages_requested);
    // No alignment line is expected, since no fallback block was made.
    EXPECT_EQ(printed, format(":: %s %9u MB physical RAM at: 0x%016" PRIxPTR "\n", MEMORY_HUGE_KIND,
                              static_cast<uint32_t>(large_page_size >> 20),
                              reinterpret_cast<uintptr_t>(ram.base)) +
                           page_size_text(large_page_size));
    // Writing the first and the last byte shows that the mapping covers the full size.
    ram.base[0] = 1;
    ram.base[ram.size - 1] = 1;
    EXPECT_EQ(ram.deallocate(), 0);
    EXPECT_EQ(ram.base, nullptr);
    EXPECT_EQ(ram.deallocate(), -1);
}

TEST_F(RamHugePages, SilentWithoutReport)
{
    ram.report = false;
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    EXPECT_TRUE(ram.huge);
    EXPECT_EQ(printed, "");
}

TEST_F(RamHugePages, PoolRefusalFallsBackSilently)
{
    platform_memory_fail(memory_call::huge_pool, EPERM);
    std::string printed;
    ASSERT_EQ(allocate(1, printed), 0);
    EXPECT_FALSE(ram.huge);
    // A refused pool prints neither diagnostics nor an error report, unlike the failures further
    // down that happen after the pool was granted.
    EXPECT_EQ(printed, page_size_text(large_page_size) + align_line(ram));
}

// One way for the huge-page path to fail, with the marks and the page count the diagnostics must
// then show.
struct huge_failure_case {
    const char *what;
    memory_call call; // forced to fail, or huge_pool for none
    uint32_t error;
    int64_t short_pages; // -1: all pages arrive
    bool pages_ok;
    bool mapped_ok;
    int64_t received; // -1: all requested
};

// A short count keeps both marks at [OK], because the calls themselves succeeded. A refused
// mapping fails both and counts no page; a refused lock fails just the second, with all pages
// counted.
const huge_failure_case huge_failures[] = {
    {"fewer pages than asked for", memory_call::huge_pool, 0, 100, true, true, 100},
    {"no page at all", memory_call::huge_pool, 0, 0, true, true, 0},
    {"mapping refused", memory_call::huge_map, ENOMEM, -1, false, false, 0},
    {"pages not locked", memory_call::lock, EAGAIN, -1, true, false, -1},
};

TEST_F(RamHugePages, FailuresPrintDiagnosticsAndFallBack)
{
    for (const huge_failure_case &c : huge_failures) {
        SCOPED_TRACE(c.what);
        // Gives back the earlier block and clears the record. In the first round there is nothing
        // to give back, and the result is ignored.
        ram.reset();
        ram.report = true;
        platform_memory_fail_clear();
        platform_memory_pretend_huge_pool(true);
        // An error of 0 means that no call is forced to fail and the short count alone causes the
        // failure.
        if (c.error)
            platform_memory_fail(c.call, c.error);
        if (c.short_pages >= 0)
            platform_memory_short_pages(static_cast<uint64_t>(c.short_pages));

        std::string printed;
        ASSERT_EQ(allocate(1, printed), 0);
        ASSERT_NE(ram.base, nullptr);
        EXPECT_FALSE(ram.huge);
        // The page counts still describe the failed attempt, even though the block now in use is
        // the fallback.
        EXPECT_EQ(ram.pages_requested, large_page_size / page);
        uint64_t received = c.received < 0 ? ram.pages_requested : uint64_t(c.received);
        EXPECT_EQ(ram.pages, received);
        // A short count leaves ENOMEM as the reason; a forced failure its own code.
        uint32_t code = c.error ? c.error : ENOMEM;
        EXPECT_EQ(without_addresses(printed),
                  diagnostics(received, c.pages_ok, c.mapped_ok) + fallback(code));
        EXPECT_EQ(ram.deallocate(), 0);
    }
}

} // namespace
