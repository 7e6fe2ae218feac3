#include "kro_runtime/log.hpp"

#include <concepts>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kro_runtime/log_events.hpp"
#include "kro_runtime/log_subscriber.hpp"
#include "kro_runtime/panic.hpp"

namespace kro_runtime::log {
namespace {

// The process-wide subscriber: set once, never removed (events may be emitted until exit).
std::atomic<bool> g_claimed{false};
std::atomic<const Subscriber*> g_subscriber{nullptr};
// The innermost hold of this thread's events, if any.
thread_local HeldEvents* g_held = nullptr;

template <class T>
T load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The unsigned type `Unsigned`, or its signed form where `Wide` is signed.
template <class Wide, class Unsigned>
using WithSignOf =
    std::conditional_t<std::is_signed_v<Wide>, std::make_signed_t<Unsigned>, Unsigned>;

// A list element of `width` bytes, read with the sign of `Wide`: a signed element is
// sign-extended, an unsigned one is not.
template <std::integral Wide>
Wide widened(const unsigned char* bytes, std::size_t width) {
  switch (width) {
    case 1:
      return load<WithSignOf<Wide, std::uint8_t>>(bytes);
    case 2:
      return load<WithSignOf<Wide, std::uint16_t>>(bytes);
    case 4:
      return load<WithSignOf<Wide, std::uint32_t>>(bytes);
    default:
      return load<Wide>(bytes);
  }
}

}  // namespace

std::int64_t FieldValue::list_signed_at(std::size_t i) const {
  return widened<std::int64_t>(static_cast<const unsigned char*>(list_data_) + i * list_width_,
                               list_width_);
}

std::uint64_t FieldValue::list_unsigned_at(std::size_t i) const {
  return widened<std::uint64_t>(static_cast<const unsigned char*>(list_data_) + i * list_width_,
                                list_width_);
}

namespace detail {

bool enabled_uncatalogued(Level level, std::string_view target) {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void dispatch(const EventMeta& meta, std::span<const std::string_view> names,
              std::span<const FieldValue> values) {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  if (g_held == nullptr) {
    subscriber->write(meta, names, values);
    return;
  }
  fmt::memory_buffer line;
  subscriber->render(meta, names, values, line);
  g_held->lines_.emplace_back(line.data(), line.size());
}

}  // namespace detail

UnheldEvents::UnheldEvents() : saved_(g_held) { g_held = nullptr; }

UnheldEvents::~UnheldEvents() { g_held = saved_; }

HeldEvents::~HeldEvents() {
  if (holding_) stop();
}

void HeldEvents::start() {
  KRO_ASSERT(!holding_, "events held twice by one hold");
  outer_ = g_held;
  g_held = this;
  holding_ = true;
}

void HeldEvents::stop() {
  KRO_ASSERT(holding_ && g_held == this, "held events stopped out of order or on another thread");
  g_held = outer_;
  holding_ = false;
}

void HeldEvents::write() const {
  // Released inside another hold, they join it.
  if (g_held != nullptr) {
    g_held->lines_.insert(g_held->lines_.end(), lines_.begin(), lines_.end());
    return;
  }
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  for (const std::string& line : lines_) subscriber->write_line(line);
}

bool install(Subscriber subscriber) {
  if (g_claimed.exchange(true, std::memory_order_acq_rel)) return false;
  const auto* installed = new Subscriber(std::move(subscriber));  // lives until exit
  for (const auto& event : log_events::catalogue)
    detail::g_catalogue_enabled[event.catalogue_index].store(
        installed->enabled(event.level, event.target), std::memory_order_relaxed);
  g_subscriber.store(installed, std::memory_order_release);
  // Published last: `enabled` reads the per-event decisions only after passing this check.
  detail::g_min_enabled_level.store(static_cast<std::uint8_t>(installed->filter().max_level()),
                                    std::memory_order_release);
  return true;
}

bool installed() { return g_subscriber.load(std::memory_order_acquire) != nullptr; }

}  // namespace kro_runtime::log

namespace kro_runtime {

namespace {
constexpr const char* kFilterVariable = "KRO_LOG";
constexpr const char* kFormatVariable = "KRO_LOG_FORMAT";
}  // namespace

bool log_filter_variable_present() { return std::getenv(kFilterVariable) != nullptr; }

void init_tracing() {
  if (log::installed()) return;
  const char* filter = std::getenv(kFilterVariable);
  auto value = filter ? std::optional<std::string_view>(filter) : std::nullopt;
  // A failed install means a subscriber is already in place: keep it, as documented.
  (void)log::install(log::Subscriber(log::Filter::from_variable(value),
                                     log::format_from_variable(std::getenv(kFormatVariable)),
                                     stdout));
}

}  // namespace kro_runtime
