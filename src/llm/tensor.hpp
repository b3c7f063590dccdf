// Dense row-major f32 tensors on the CPU with the few operations the node's
// benchmark and adapter training need. Errors are LlmError values of kind
// Shape (operands that do not fit) or Empty (a reduction over nothing). Matrix products run on the compute
// pool with a SIMD kernel chosen at run time; the scalar reference is
// matmul_reference. Values are immutable after construction unless data() is
// written through; a Tensor is an ordinary value type.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "llm/llm_error.hpp"

namespace tolvex::llm {

namespace detail {
// Leaves new elements uninitialised (value-initialising construction stays
// explicit): a product's output is written whole by its kernels, so filling
// it with zeros first would be a wasted single-threaded pass. Storage starts
// on a 64-byte line, so a row whose length is a multiple of 16 values keeps
// every vector of the kernels within one cache line.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  static constexpr std::align_val_t kAlign{64};
  DefaultInitAllocator() = default;
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T), kAlign); }
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

class Tensor {
 public:
  Tensor() = default;
  // values.size() must equal the product of shape (an empty shape holds one value).
  static std::expected<Tensor, LlmError> from_vector(std::vector<float> values, std::vector<std::size_t> shape);
  static Tensor zeros(std::vector<std::size_t> shape);

  const std::vector<std::size_t>& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t numel() const { return data_.size(); }
  std::span<const float> data() const { return data_; }
  std::span<float> data() { return data_; }
  std::vector<float> to_vector() const { return {data_.begin(), data_.end()}; }
  // The single value of a one-element tensor.
  std::expected<float, LlmError> to_scalar() const;
  std::expected<Tensor, LlmError> reshape(std::vector<std::size_t> shape) const;

 private:
  friend std::expected<Tensor, LlmError> matmul(const Tensor&, const Tensor&, bool, bool);
  // Values unspecified until written.
  static Tensor uninitialized(std::vector<std::size_t> shape);

  std::vector<std::size_t> shape_;
  std::vector<float, detail::DefaultInitAllocator<float>> data_;
};

std::string shape_text(const std::vector<std::size_t>& shape);

// op(a) x op(b) for 2-D tensors, op = transpose when the flag is set.
std::expected<Tensor, LlmError> matmul(const Tensor& a, const Tensor& b, bool transpose_a = false,
                                       bool transpose_b = false);
// Same product with plain scalar loops (fixed summation order, no FMA).
std::expected<Tensor, LlmError> matmul_reference(const Tensor& a, const Tensor& b, bool transpose_a = false,
                                                 bool transpose_b = false);
std::expected<Tensor, LlmError> transpose(const Tensor& a);

// Element-wise on equal shapes.
std::expected<Tensor, LlmError> add(const Tensor& a, const Tensor& b);
std::expected<Tensor, LlmError> sub(const Tensor& a, const Tensor& b);
std::expected<Tensor, LlmError> mul(const Tensor& a, const Tensor& b);
Tensor scale(const Tensor& a, float s);
// Works in the given tensor's storage: pass an rvalue to spare the copy.
Tensor tanh(Tensor a);
// Mean of all elements (summed in double); an error for an empty tensor.
std::expected<float, LlmError> mean(const Tensor& a);

}  // namespace tolvex::llm
