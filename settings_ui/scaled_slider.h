#pragma once
// A horizontal slider over a real range. Qt sliders move in whole steps, so
// the range is divided into `steps_per_unit` steps per unit: fine enough that
// every value the setting stores can be reached, with both ends reachable.

#include <QSlider>

namespace kw {

class ScaledSlider : public QSlider {
    Q_OBJECT
public:
    ScaledSlider(double low, double high, int steps_per_unit, QWidget* parent = nullptr);

    double low() const { return low_; }
    double high() const { return high_; }
    int steps_per_unit() const { return steps_; }

    // Puts the knob at `value` (clamped to the range) without reporting a move.
    void set_position(double value);
    // The knob's position as a real number.
    double position() const;

    // A move to the real position `value`, reported with `value` itself, as a
    // slider with continuous positions would. The knob goes to the nearest step.
    void move_to(double value);

signals:
    // Every move the user makes, with the new position as a real number.
    void moved(double value);

private:
    double low_;
    double high_;
    int steps_;
};

}  // namespace kw
