#!/usr/bin/python3
# Looks at an application through the accessibility bus, the way assistive technology does.
# Test-only. Usage:
#   atspi_probe.py text PID        prints the text of the application's first text field
#   atspi_probe.py find PID NAME [ROLE]
#                                  prints "X Y W H", the screen frame of its first showing
#                                  element named NAME (of the role named ROLE, as "combo box")
#   atspi_probe.py focused PID NAME [ROLE]
#                                  succeeds when that element holds the keyboard focus
# Exits 1 when the application or the element is not on the bus.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

FIELD_ROLES = (Atspi.Role.ENTRY, Atspi.Role.TEXT, Atspi.Role.PASSWORD_TEXT)


def walk(node, want, depth=0):
    """The first node under `node` (itself included) for which want(node) holds."""
    if node is None or depth > 16:
        return None
    try:
        if want(node):
            return node
        for i in range(node.get_child_count()):
            found = walk(node.get_child_at_index(i), want, depth + 1)
            if found is not None:
                return found
    except GLib.Error:
        return None
    return None


def applications(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                yield app
        except GLib.Error:
            continue


def is_field(node):
    return node.get_role() in FIELD_ROLES


def named(name, role=None):
    def want(node):
        if node.get_name() != name:
            return False
        if role is not None and node.get_role_name() != role:
            return False
        return node.get_state_set().contains(Atspi.StateType.SHOWING)

    return want


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    for app in applications(pid):
        if command == "text":
            field = walk(app, is_field)
            if field is not None:
                sys.stdout.write(Atspi.Text.get_text(field, 0, -1))
                return 0
        elif command == "find":
            node = walk(app, named(sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None))
            if node is not None:
                r = node.get_extents(Atspi.CoordType.SCREEN)
                print(r.x, r.y, r.width, r.height)
                return 0
        elif command == "focused":
            node = walk(app, named(sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None))
            if node is not None and node.get_state_set().contains(Atspi.StateType.FOCUSED):
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
