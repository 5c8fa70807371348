"""A window that drags one file URI (GTK 3 through python3-gi), for the test
that drops a file on Nimbrel's window. Prints READY once shown, DATA when a
drop target asked for the file (it accepted the drop), END when the drag
is over.

    drag_source.py URI
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uri = sys.argv[1]
window = Gtk.Window(title="nimbrel-drag-source")
window.set_default_size(100, 100)
# Away from the top-left corner, where windows without a window manager
# appear.
window.move(1100, 600)
area = Gtk.EventBox()
window.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()


def give_data(widget, context, data, info, time):
    data.set_uris([uri])
    print("DATA", flush=True)


area.connect("drag-data-get", give_data)
area.connect("drag-end", lambda *args: print("END", flush=True))
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *args: print("READY", flush=True))
window.show_all()
GLib.timeout_add_seconds(30, Gtk.main_quit)
Gtk.main()
