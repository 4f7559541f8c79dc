#pragma once

// A GTK4 program of ours for the accessibility tests (python3-gi), the twin of the GTK3 one:
// one window of the same widget kinds, which writes its own state and its widgets' screen
// rectangles as JSON to a file on every change (write_state, as the GTK3 one). GTK4 has no
// screen coordinates of its own, so the program asks its X server where its window is. "--csd"
// gives it a header bar of its own (client-side decorations).

#include <string_view>

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kGtk4TestApp = R"PY(
import ctypes, os, sys
# No desktop portal: the session bus of a test has none to offer.
os.environ['GDK_DEBUG'] = 'no-portals'
import gi
gi.require_version('Gtk', '4.0')
gi.require_version('GdkX11', '4.0')
from gi.repository import Gtk, GLib, Gio, GdkX11

state_path = sys.argv[1]
xlib = ctypes.CDLL('libX11.so.6')
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XTranslateCoordinates.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
display = xlib.XOpenDisplay(None)
root = xlib.XDefaultRootWindow(display)

def root_position(xid):
    x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    xlib.XTranslateCoordinates(display, xid, root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                               ctypes.byref(child))
    return x.value, y.value

def named(widget, name):
    widget.update_property([Gtk.AccessibleProperty.LABEL], [name])
    return widget

app = Gtk.Application(application_id='org.pelvantor.Gtk4Test',
                      flags=Gio.ApplicationFlags.NON_UNIQUE)
state = {'clicks': 0, 'menu': 0}
widgets = {}

def build(application):
    win = Gtk.ApplicationWindow(application=application, title='Pelvantor Testfenster')
    win.set_default_size(500, 700)
    if '--csd' in sys.argv:
        win.set_titlebar(Gtk.HeaderBar())
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=2)
    win.set_child(box)

    button = Gtk.Button(label='Drücken')
    def clicked(_):
        state['clicks'] += 1
        report()
    button.connect('clicked', clicked)
    entry = named(Gtk.Entry(), 'Eingabe')
    password = named(Gtk.PasswordEntry(), 'Kennwort')
    password.set_text('geheim')
    check = Gtk.CheckButton(label='Gemischt')
    check.set_inconsistent(True)
    def checked(_):
        check.set_inconsistent(False)
        report()
    check.connect('toggled', checked)
    toggle = Gtk.ToggleButton(label='Umschalter')
    scale = named(Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 2000, 1), 'Regler')
    expander = Gtk.Expander(label='Mehr')
    expander.set_child(Gtk.Label(label='Inhalt'))
    combo = Gtk.ComboBoxText()
    for t in ('Eins', 'Zwei', 'Drei'):
        combo.append_text(t)
    named(combo, 'Auswahl')
    listbox = named(Gtk.ListBox(), 'Liste')
    for t in ('Apfel', 'Birne', 'Kirsche'):
        listbox.append(Gtk.Label(label=t))
    radio_a = Gtk.CheckButton(label='Radio A')
    radio_b = Gtk.CheckButton(label='Radio B')
    radio_b.set_group(radio_a)
    menu = Gio.Menu()
    file_menu = Gio.Menu()
    file_menu.append('Öffnen', 'app.open')
    menu.append_submenu('Datei', file_menu)
    action = Gio.SimpleAction.new('open', None)
    def opened(*_):
        state['menu'] += 1
        report()
    action.connect('activate', opened)
    application.add_action(action)
    menubar = Gtk.PopoverMenuBar.new_from_model(menu)
    unnamed = Gtk.Button()
    inner = Gtk.Box(spacing=4)
    inner.append(Gtk.Image.new_from_icon_name('document-open'))
    inner.append(Gtk.Label(label='Öffnen'))
    unnamed.set_child(inner)

    widgets.update({'button': button, 'entry': entry, 'password': password, 'check': check,
                    'toggle': toggle, 'scale': scale, 'expander': expander, 'combo': combo,
                    'list': listbox, 'radio_b': radio_b, 'menubar': menubar,
                    'unnamed': unnamed})
    box.append(menubar)
    for name in ('button', 'entry', 'password', 'check', 'toggle', 'scale', 'expander',
                 'combo', 'list', 'unnamed'):
        box.append(widgets[name])
    box.append(radio_a)
    box.append(radio_b)

    def report(*_):
        surface = win.get_surface()
        if surface is None or not win.get_mapped():
            return False
        xid = GdkX11.X11Surface.get_xid(surface)
        ox, oy = root_position(xid)
        sx, sy = win.get_surface_transform()
        rects = {}
        for name, w in widgets.items():
            ok, bounds = w.compute_bounds(win)
            if not ok:
                continue
            rects[name] = [round(ox + sx + bounds.origin.x), round(oy + sy + bounds.origin.y),
                           round(bounds.size.width), round(bounds.size.height)]
        write_state(state_path, state, widgets, xid, (ox, oy), rects, win.get_focus())
        return False

    entry.connect('changed', report)
    toggle.connect('toggled', report)
    scale.connect('value-changed', report)
    expander.connect('notify::expanded', report)
    combo.connect('changed', report)
    listbox.connect('row-selected', report)
    radio_b.connect('toggled', report)
    win.connect('notify::focus-widget', lambda *_: GLib.idle_add(report))
    win.present()
    GLib.timeout_add(300, lambda: report() or True)

app.connect('activate', build)
app.run([sys.argv[0]])
)PY";

}  // namespace libquorvane::internal_relay::ui_automation
