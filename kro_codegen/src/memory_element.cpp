/*
 * Collects the memory elements touched by a run of words into a vector, keeping the order in which
 * the span walk visits them.
 */
#include "kro_codegen/exchange/memory_element.hpp"

namespace kro_codegen::exchange {

std::vector<ExchangeMemoryElement> span_memory_elements(std::uint32_t address,
                                                        std::uint32_t words) {
  std::vector<ExchangeMemoryElement> elements;
  for_each_span_memory_element(address, words,
                               [&](ExchangeMemoryElement e) { elements.push_back(e); });
  return elements;
}

}  // namespace kro_codegen::exchange
