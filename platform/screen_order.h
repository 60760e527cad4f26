#pragma once

class QWidget;

namespace kelmor {

/// Assistive tools read the controls on area in the order the screen shows
/// them: line by line from the top, each line from the left, a line being
/// the controls that start above the middle of its first one. Controls
/// marked decorative are left out. Call before anything asks for area's
/// accessible interface.
void readInScreenOrder(QWidget* area);

/// Leaves control out of what assistive tools read: it is only drawn to be
/// looked at, as a band of underscores or an arrow between two fields.
void markDecorative(QWidget* control);

} // namespace kelmor
