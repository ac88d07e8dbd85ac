#include "settings_ui/basic_tab.h"

#include <QVBoxLayout>

namespace kw {
namespace {

const SliderSpec BASIC_SLIDERS[] = {
    {"scaleFactor", "検出スケール (scaleFactor)", "大きいほど高速 (見逃し↑) / 1.05に近いほど高精度 (低速)", 1.05, 1.4,
     100, 2, "現在値: ", "", false},
    {"minNeighbors", "検出感度 (minNeighbors)", "小さいほど敏感 (誤検出↑) / 大きいほど厳格 (見逃し↑)", 1, 10, 1, -1,
     "現在値: ", "", false},
    {"minSize", "最小検出サイズ (minSize)", "顔が小さい場合は値を小さく、大きい場合は大きくする", 20, 150, 1, -1,
     "現在値: ", "", true},
};

}  // namespace

BasicTab::BasicTab() : SettingsTab("tabBasic") {
    for (const SliderSpec& group : BASIC_SLIDERS) add_slider_group(layout(), group);
    layout()->addStretch(1);
}

}  // namespace kw
