"""A window that drags one file URI (GTK 3 through python3-gi), for the test
that drops a file on Nimbrel's window. It prints what it goes through, so
the test can move on when the drag is where it needs it:

    READY          the window is shown
    BEGIN          the drag has started
    AT x y DEST    the drag has handled the pointer at x, y (root
                   coordinates): its icon is there; DEST is the X window it
                   would drop on, or 0 where nothing takes drops
    DATA           a drop target asked for the file: it accepted the drop
    END            the drag is over

    drag_source.py URI
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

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
drag = None
last = None


def say(*words):
    print(*words, flush=True)


def begin(widget, context):
    global drag
    drag = context
    # An icon whose hot spot is its top-left corner: GDK moves it to where
    # it has handled the pointer, so its position is the drag's position.
    Gtk.drag_set_icon_pixbuf(context, GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 8, 8), 0, 0)
    say("BEGIN")
    GLib.timeout_add(5, report, context)


def report(context):
    """Says where the drag is whenever that changes. GDK runs the drag
    itself (the application sees none of its motion events), so this
    looks at the icon it moves and the window it would drop on."""
    global last
    if drag is not context:
        return False
    icon = context.get_drag_window()
    dest = context.get_dest_window()
    now = (*(icon.get_position() if icon is not None else (-1, -1)), dest.get_xid() if dest is not None else 0)
    if now != last:
        last = now
        say("AT", *now)
    return True


def give_data(widget, context, data, info, time):
    data.set_uris([uri])
    say("DATA")


def end(widget, context):
    global drag
    drag = None
    say("END")


area.connect_after("drag-begin", begin)
area.connect("drag-data-get", give_data)
area.connect("drag-end", end)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *args: say("READY"))
window.show_all()
# Ends by itself should the test leave it behind.
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
