// When QUORVEX2_REPORT_TIMING is set, writes to standard error the wall-clock moments (ms
// since the epoch) of the first frame drawn and of the first fingerprint list shown, for the
// start-up benchmark.
#pragma once

class QWidget;

namespace timingreport {

bool enabled();
// Watches the widget for its first paint.
void watchFirstFrame(QWidget* viewport);
// Called when a fingerprint list has been entered; reports the first one only.
void listShown();

}  // namespace timingreport
