// The one palette every drawing of the generator takes its colours from.
#pragma once

#include <QColor>

namespace palette {

inline const QColor orange{240, 133, 25};
inline const QColor orangeDeep{204, 102, 8};
inline const QColor green{46, 160, 67};
inline const QColor red{226, 54, 54};
inline const QColor ink{64, 64, 64};  // body text and dark outlines
inline const QColor greyDark{96, 96, 96};
inline const QColor greyButtonTitle{106, 106, 106};
inline const QColor greyLabel{118, 118, 118};
inline const QColor greyLine{159, 159, 159};
inline const QColor greyLight{200, 200, 200};
inline const QColor greyFaint{232, 232, 232};
inline const QColor white{255, 255, 255};
inline const QColor charcoal{58, 60, 66};  // the key's body
inline const QColor charcoalLight{92, 95, 104};
inline const QColor metal{214, 217, 222};  // the key's connector
inline const QColor metalDark{150, 154, 160};

// Mixes a colour towards white; amount 0 keeps it, 1 gives white.
inline QColor whitened(const QColor& colour, double amount) {
  auto mix = [amount](int channel) { return static_cast<int>(channel + (255 - channel) * amount + 0.5); };
  return QColor(mix(colour.red()), mix(colour.green()), mix(colour.blue()), colour.alpha());
}

}  // namespace palette
