#pragma once
// An allocator whose value-less construction leaves elements uninitialised, so
// that growing a byte buffer that is about to be overwritten costs no fill.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tov {

template <class T, class A = std::allocator<T>>
class DefaultInitAllocator : public A {
    using traits = std::allocator_traits<A>;

public:
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename traits::template rebind_alloc<U>>;
    };

    using A::A;
    DefaultInitAllocator() = default;
    template <class U, class B>
    DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : A(other) {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        traits::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
    }
};

namespace detail {
// The allocator under the name the library's signatures have always given it
// (std::vector<char, Tov::detail::default_init_allocator<char>>): the same
// type, so programs that spell it so keep compiling and calling.
template <class T, class A = std::allocator<T>>
using default_init_allocator = DefaultInitAllocator<T, A>;
}  // namespace detail

// The byte buffer of chunk data, custom data and frame data throughout.
using ByteBuffer = std::vector<char, DefaultInitAllocator<char>>;

}  // namespace Tov
