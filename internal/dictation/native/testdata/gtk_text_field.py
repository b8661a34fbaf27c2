#!/usr/bin/python3
# A GTK 3 window with one text entry, for the desktop tests of dictation delivery in a Wayland
# session: it runs as a Wayland client of the compositor WAYLAND_DISPLAY names and answers the
# same commands as the Qt text-field application (testapp/), one per line on its standard input:
#   text  -> "text HEX"  the entry's text (UTF-8, hex; "-" when empty)
#   clear -> "ok"        empties the entry
#   set HEX START END -> "ok"  sets the entry's text (UTF-8, hex; "-" when empty) and selects
#                        its characters START to END
#   quit  -> (exits)
# It prints "ready" once its window is active and the entry has the focus. With --paste-only the
# entry takes text from a paste alone: an insertion through the accessibility bus changes
# nothing (as in an application whose fields refuse it), so text gets in only through Ctrl+V.
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
os.environ["NO_AT_BRIDGE"] = "0"
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="GTK text field")
entry = Gtk.Entry()
entry.set_name("field")
window.add(entry)

# Set by a paste until the text it brings has gone in.
pasting = [False]


def on_paste(_entry):
    pasting[0] = True


def on_insert(_entry, _text, _length, _position):
    if not pasting[0]:
        entry.stop_emission_by_name("insert-text")


def after_insert(_entry, _text, _length, _position):
    pasting[0] = False


if "--paste-only" in sys.argv[1:]:
    entry.connect("paste-clipboard", on_paste)
    entry.connect("insert-text", on_insert)
    entry.connect_after("insert-text", after_insert)
window.set_default_size(480, 80)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    cmd = line.strip()
    if cmd == "text":
        data = entry.get_text().encode("utf-8")
        reply("text " + (data.hex() if data else "-"))
    elif cmd == "clear":
        entry.set_text("")
        reply("ok")
    elif cmd.startswith("set ") and len(cmd.split()) == 4:
        _, data, start, end = cmd.split()
        # The test sets the text as the user would have typed it, past a paste-only guard.
        pasting[0] = True
        entry.set_text("" if data == "-" else bytes.fromhex(data).decode("utf-8"))
        pasting[0] = False
        entry.select_region(int(start), int(end))
        reply("ok")
    elif cmd == "quit":
        Gtk.main_quit()
        return False
    else:
        reply("error unknown command")
    return True


ready = [False]


def check_ready():
    if not ready[0] and window.is_active() and entry.has_focus():
        ready[0] = True
        reply("ready")
        return False
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
GLib.timeout_add(20, check_ready)
Gtk.main()
