#pragma once

// What every GTK test program of ours writes about itself: the state it keeps (clicks, menu
// activations), its window, its widgets' screen rectangles and what the widgets show now, as JSON
// replaced at once. The stack puts this Python before each program's own script.

#include <string_view>

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kGtkTestAppState = R"PY(
import json, os

def write_json(path, out):
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        json.dump(out, f)
    os.replace(tmp, path)

def write_state(path, state, widgets, xid, origin, rects, focus, extra=None):
    w = widgets
    row = w['list'].get_selected_row()
    out = dict(state)
    out.update({
        'pid': os.getpid(), 'xid': xid, 'origin': list(origin), 'rects': rects,
        'entry': w['entry'].get_text(), 'check': w['check'].get_active(),
        'check_mixed': w['check'].get_inconsistent(), 'toggle': w['toggle'].get_active(),
        'scale': w['scale'].get_value(), 'expanded': w['expander'].get_expanded(),
        'combo': w['combo'].get_active_text() or '', 'list': row.get_index() if row else -1,
        'radio_b': w['radio_b'].get_active(),
        'focus': next((n for n, x in w.items() if x is focus), ''),
    })
    out.update(extra or {})
    write_json(path, out)
)PY";

}  // namespace libquorvane::internal_relay::ui_automation
