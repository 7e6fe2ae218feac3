/*
 * Names activity kinds and compares two physical phases member by member.
 */
#include "kro_codegen/exchange/physical_phase.hpp"

namespace kro_codegen::exchange {

std::string_view activity_kind_name(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return "Send";
    case ExchangeActivityKind::Receive:
      return "Receive";
    case ExchangeActivityKind::PartnerBusy:
      return "PartnerBusy";
  }
  // Reached only by a value that matches none of the cases above.
  return "Send";
}

// All eight compared members must match; the comparison stops at the first difference.
bool same_schedule(const PhysicalExchangePhase& a, const PhysicalExchangePhase& b) {
  return a.phase == b.phase && a.horizon == b.horizon && a.active == b.active &&
         a.programs == b.programs && a.incoming_bases == b.incoming_bases &&
         a.tile_horizons == b.tile_horizons && a.activities == b.activities &&
         a.repeat_patches == b.repeat_patches;
}

}  // namespace kro_codegen::exchange
