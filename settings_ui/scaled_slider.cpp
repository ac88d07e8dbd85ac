/*
 * Maps a real range onto QSlider's whole steps: 0.2 to 0.95 at 100 steps per unit becomes 20 to
 * 95, and step 57 is reported as 0.57.
 */
#include "settings_ui/scaled_slider.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace kw {

ScaledSlider::ScaledSlider(double low, double high, int steps_per_unit, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), low_(low), high_(high), steps_(steps_per_unit) {
    setRange(static_cast<int>(std::lround(low * steps_)), static_cast<int>(std::lround(high * steps_)));
    setSingleStep(1);
    setPageStep(std::max(1, (maximum() - minimum()) / 10));
    connect(this, &QSlider::valueChanged, this,
            [this](int step) { emit moved(static_cast<double>(step) / steps_); });
}

void ScaledSlider::set_position(double value) {
    // Blocking signals silences valueChanged, and with it moved(), so showing a stored value does
    // not write it back.
    const QSignalBlocker block(this);
    setValue(static_cast<int>(std::lround(std::clamp(value, low_, high_) * steps_)));
}

double ScaledSlider::position() const { return static_cast<double>(value()) / steps_; }

void ScaledSlider::move_to(double value) {
    set_position(value);
    emit moved(value);
}

}  // namespace kw
