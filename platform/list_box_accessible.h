#pragma once

namespace kelmor {

/// Makes assistive tools see every TListBox as a list of items, one per
/// entry, made only when asked for. Safe to call more than once.
void installListBoxAccessibility();

} // namespace kelmor
