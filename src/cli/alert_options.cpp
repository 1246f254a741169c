/*
 * Overlays the given alert options on a by-value copy of a policy and returns the copy, so the
 * caller's own policy stays as it was until the result is stored.
 */
#include "cli/alert_options.h"

#include "base/text.h"
#include "cli/output.h"

namespace tarvik::cli {
namespace {

// NaN compares false with 0 and so keeps the old value too. T is deduced from both arguments, so
// the policy field and the option must have the same type.
template <class T>
void replaceIfPositive(T& slot, T value) {
  if (value > 0) slot = value;
}

}  // namespace

cluster::AlertPolicy applyAlertOptions(cluster::AlertPolicy p, const AlertSetOptions& o) {
  replaceIfPositive(p.cpu_warn_percent, o.cpu);
  replaceIfPositive(p.ram_warn_percent, o.ram);
  replaceIfPositive(p.swap_warn_percent, o.swap);
  replaceIfPositive(p.disk_warn_percent, o.disk);
  replaceIfPositive(p.net_warn_mbps, o.net_mbps);
  // Blank text is stored as an empty name, so this option can clear its field, which the numeric
  // ones cannot.
  if (o.sustain_iface) p.net_sustain_iface = std::string(base::trimSpace(*o.sustain_iface));
  // A list that is given replaces the old one whole; the two are not merged.
  if (o.include_csv) p.net_sustain_include = parseTagsCSV(*o.include_csv);
  if (o.exclude_csv) p.net_sustain_exclude = parseTagsCSV(*o.exclude_csv);
  if (o.sustain_mbps) replaceIfPositive(p.net_sustain_mbps, *o.sustain_mbps);
  if (o.sustain_minutes) replaceIfPositive(p.net_sustain_minutes, *o.sustain_minutes);
  if (o.cooldown_minutes) replaceIfPositive(p.net_sustain_cooldown_mins, *o.cooldown_minutes);
  // Any sustain option given turns sustained alerts on unless told otherwise.
  const bool touched = o.sustain_iface || o.include_csv || o.exclude_csv || o.sustain_mbps ||
                       o.sustain_minutes || o.cooldown_minutes;
  if (o.sustain_enabled) {
    p.net_sustain_enabled = *o.sustain_enabled;
  } else if (touched) {
    p.net_sustain_enabled = true;
  }
  return p;
}

}  // namespace tarvik::cli
