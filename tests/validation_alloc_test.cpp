// The audio path allocates nothing: neither mydsp::compute nor the external's
// perform routine, run through the stand-in host, once warmed up. This
// program replaces the global operator new and delete and counts malloc
// (its own malloc over glibc's, or the sanitizer's hooks under
// AddressSanitizer); it exports them, so the external and the host library
// that it loads allocate through them too.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "validation_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ASAN 1
#endif

#if defined(TOLVANE_ASAN)
// From the sanitizers' allocator interface (GCC ships the runtime, not the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_allocations{0};

void counted()
{
    if (g_armed.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations made while it lives.
class Counting {
  public:
    Counting()
    {
        g_allocations = 0;
        g_armed = true;
    }
    ~Counting() { g_armed = false; }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    long count() const { return g_allocations.load(); }
};

void* allocate(std::size_t size)
{
    counted();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocateAligned(std::size_t size, std::align_val_t align)
{
    counted();
    const std::size_t a = std::size_t(align);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    return p;
}

#if defined(TOLVANE_ASAN)
void onMalloc(const volatile void*, std::size_t) { counted(); }
void onFree(const volatile void*) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    counted();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    counted();
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(TOLVANE_ASAN)
// glibc lets a program replace malloc; these count and hand over to its own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    counted();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size)
{
    counted();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size)
{
    counted();
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif

using namespace tolvane_test;

TEST(Allocations, TheCounterSeesWhatTheExternalAllocates)
{
    Patch patch;
    long made = 0;
    {
        Counting c;
        patch.host.send(patch.object, "polyphony 0");  // a new mydsp, strdup'ed JSON, tables
        made = c.count();
    }
    EXPECT_GT(made, 0);
    {
        Counting c;
        void* volatile p = std::malloc(24);
        std::free(p);
        EXPECT_GT(c.count(), 0);
    }
}

TEST(Allocations, NoneInCompute)
{
    for (int rate : {1, 44100, 96000, 384000}) {
        for (int block : {1, 64, 4096}) {
            SCOPED_TRACE("rate " + std::to_string(rate) + " block " + std::to_string(block));
            auto d = initialised(rate);
            Block b(4096);
            float* outs[2] = {b.left.data(), b.right.data()};
            d->compute(block, nullptr, outs);
            TestRandom random(uint64_t(rate + block));
            const std::vector<Slider>& all = sliders();  // made on first use
            Counting c;
            for (int call = 0; call < 64; ++call) {
                const Slider& s = all[random.below(int(all.size()))];
                (*d).*(s.zone) = float(random.uniform(s.min, s.max));
                d->compute(block, nullptr, outs);
            }
            EXPECT_EQ(c.count(), 0);
        }
    }
}

TEST(Allocations, NoneInThePerformRoutine)
{
    // One instance, the polyphonic wrapper, and muted: each perform path.
    for (const char* setup : {"init", "polyphony 4", "mute 1"}) {
        for (int vector : {1, 64, 4096}) {
            SCOPED_TRACE(std::string(setup) + ", vector " + std::to_string(vector));
            Patch patch(48000.0, vector);
            // The host's own log of outlet messages allocates; Max keeps none.
            patch.host.record_outlets(false);
            patch.host.send(patch.object, setup);
            ASSERT_TRUE(patch.run(4));
            Counting c;
            for (int v = 0; v < 64; ++v) patch.host.run_vector();
            EXPECT_EQ(c.count(), 0);
        }
    }
}
