/*
 * Keeps a Python GTK3 program as one string, which the test stack writes to a script file and
 * starts with python3. The script calls write_json and write_state without defining them, so the
 * text holding them has to come first in that file. Widget signals and a 300 ms timer both lead to
 * report, which gathers the window's origin, the widget rectangles and the counters and hands them
 * to write_state. Tests therefore see a change through the state file a moment later and have to
 * wait for it rather than read once.
 */
#pragma once

// A GTK3 program of ours for the accessibility tests (python3-gi): one window of every widget
// kind the element actions act on, which writes its own state and its widgets' screen
// rectangles as JSON to a file on every change (write_state of gtk_test_app_state_test_support.h,
// which goes before it). "--csd" gives it a header bar of its own (client-side decorations).
// SIGUSR1 opens a second window, SIGUSR2 closes it while the program lives on.
//
// With a widget count as its second argument it shows instead one large window of that many
// widgets and reports only its process, window and count.

#include <string_view>

namespace libquorvane::internal_relay::ui_automation {

// The first argument is the state file; a second one made of digits picks the large window, while
// "0" or "--csd" leads to the full one. In the large window, widgets 1 and 101 are both "Knopf 0",
// as 101 // 2 % 50 is 0. Return values matter to GLib: report gives False so an idle call runs
// once, and the timers give True to keep going. Until the window has a GDK window nothing is
// written. A second SIGUSR1 opens no further window while one is open. The text must not contain
// the raw string's closing mark.
inline constexpr std::string_view kGtk3TestApp = R"PY(
import os, sys
from signal import SIGUSR1, SIGUSR2
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import Gtk, GLib, GdkX11

state_path = sys.argv[1]
widget_count = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 0

if widget_count > 0:
    # Rows of ten in a scrolled column: widget i is the label "Feld {i}" when i is even, else
    # the button "Knopf {(i // 2) % 50}", so that every button name is shared by many buttons.
    win = Gtk.Window(title='Pelvantor Testfenster')
    win.set_default_size(800, 600)
    scroller = Gtk.ScrolledWindow()
    column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
    scroller.add(column)
    win.add(scroller)
    row = None
    for i in range(widget_count):
        if i % 10 == 0:
            row = Gtk.Box(spacing=2)
            column.add(row)
        if i % 2 == 0:
            row.add(Gtk.Label(label='Feld %d' % i))
        else:
            row.add(Gtk.Button(label='Knopf %d' % ((i // 2) % 50)))
    def report_many():
        gdk = win.get_window()
        if gdk is None:
            return True
        _, ox, oy = gdk.get_origin()
        write_json(state_path, {'pid': os.getpid(), 'xid': gdk.get_xid(), 'origin': [ox, oy],
                                'widgets': widget_count})
        return True
    win.connect('destroy', Gtk.main_quit)
    win.show_all()
    GLib.timeout_add(300, report_many)
    Gtk.main()
    sys.exit(0)

win = Gtk.Window(title='Pelvantor Testfenster')
win.set_default_size(500, 700)
if '--csd' in sys.argv:
    win.set_titlebar(Gtk.HeaderBar(title='Pelvantor Testfenster', show_close_button=True))
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=2)
win.add(box)
state = {'clicks': 0, 'menu': 0}
second = None

button = Gtk.Button(label='Drücken')
def clicked(_):
    state['clicks'] += 1
    report()
button.connect('clicked', clicked)
entry = Gtk.Entry()
entry.get_accessible().set_name('Eingabe')
password = Gtk.Entry()
password.set_visibility(False)
password.get_accessible().set_name('Kennwort')
password.set_text('geheim')
check = Gtk.CheckButton(label='Gemischt')
check.set_inconsistent(True)
def checked(_):
    check.set_inconsistent(False)
    report()
check.connect('toggled', checked)
toggle = Gtk.ToggleButton(label='Umschalter')
scale = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 2000, 1)
scale.get_accessible().set_name('Regler')
expander = Gtk.Expander(label='Mehr')
expander.add(Gtk.Label(label='Inhalt'))
combo = Gtk.ComboBoxText()
for t in ('Eins', 'Zwei', 'Drei'):
    combo.append_text(t)
combo.get_accessible().set_name('Auswahl')
listbox = Gtk.ListBox()
listbox.get_accessible().set_name('Liste')
for t in ('Apfel', 'Birne', 'Kirsche'):
    listbox.add(Gtk.Label(label=t))
# An unnamed row labelled only by its texts (GTK3 hides a button's own children).
labelled = Gtk.Box(spacing=4)
labelled.add(Gtk.Image.new_from_icon_name('document-save', Gtk.IconSize.BUTTON))
labelled.add(Gtk.Label(label='  Speichern '))
labelled.add(Gtk.Label(label='unter'))
listbox.add(labelled)
radio_a = Gtk.RadioButton.new_with_label(None, 'Radio A')
radio_b = Gtk.RadioButton.new_with_label_from_widget(radio_a, 'Radio B')
menubar = Gtk.MenuBar()
file_item = Gtk.MenuItem(label='Datei')
menu = Gtk.Menu()
open_item = Gtk.MenuItem(label='Öffnen')
def opened(_):
    state['menu'] += 1
    report()
open_item.connect('activate', opened)
menu.append(open_item)
file_item.set_submenu(menu)
menubar.append(file_item)
# A menu item on the bar itself: mapped, so its action activates it.
help_item = Gtk.MenuItem(label='Hilfe')
help_item.connect('activate', opened)
menubar.append(help_item)
unnamed = Gtk.Button()
inner = Gtk.Box(spacing=4)
inner.add(Gtk.Image.new_from_icon_name('document-open', Gtk.IconSize.BUTTON))
inner.add(Gtk.Label(label='Öffnen'))
unnamed.add(inner)

widgets = {'button': button, 'entry': entry, 'password': password, 'check': check,
           'toggle': toggle, 'scale': scale, 'expander': expander, 'combo': combo,
           'list': listbox, 'radio_b': radio_b, 'menubar': menubar, 'unnamed': unnamed}
box.add(menubar)
for name in ('button', 'entry', 'password', 'check', 'toggle', 'scale', 'expander', 'combo',
             'list', 'unnamed'):
    box.add(widgets[name])
box.add(radio_a)
box.add(radio_b)

def report(*_):
    gdk = win.get_window()
    if gdk is None:
        return False
    _, ox, oy = gdk.get_origin()
    rects = {}
    for name, w in widgets.items():
        x, y = w.translate_coordinates(win, 0, 0)
        a = w.get_allocation()
        rects[name] = [ox + x, oy + y, a.width, a.height]
    second_gdk = second.get_window() if second is not None else None
    write_state(state_path, state, widgets, gdk.get_xid(), (ox, oy), rects, win.get_focus(),
                {'second_xid': second_gdk.get_xid() if second_gdk is not None else 0})
    return False

for signal, w in (('changed', entry), ('toggled', toggle), ('value-changed', scale),
                  ('notify::expanded', expander), ('changed', combo),
                  ('row-selected', listbox), ('toggled', radio_b)):
    w.connect(signal, report)
win.connect('set-focus', lambda *_: GLib.idle_add(report))
win.connect('configure-event', lambda *_: GLib.idle_add(report) and False)
win.connect('destroy', Gtk.main_quit)
def open_second():
    global second
    if second is None:
        second = Gtk.Window(title='Pelvantor Zweitfenster')
        second.set_default_size(200, 100)
        second.add(Gtk.Button(label='Schließen'))
        second.show_all()
    return True
def close_second():
    global second
    if second is not None:
        second.destroy()
        second = None
        report()
    return True
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, SIGUSR1, open_second)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, SIGUSR2, close_second)
win.show_all()
GLib.timeout_add(300, lambda: report() or True)
Gtk.main()
)PY";

}  // namespace libquorvane::internal_relay::ui_automation
