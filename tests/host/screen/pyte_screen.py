"""Renders a terminal output stream with pyte and prints the resulting screen.

usage: pyte_screen.py COLUMNS ROWS < stream
prints: "cursor X Y HIDDEN", "title HEX", "icon HEX", then one line per row of
cells "CODEPOINT:FG:BG:BOLD:REVERSE" (code point in hex, colour names as pyte
gives them, bright aixterm colours as "bright<name>").
"""
import sys

import pyte
from pyte import graphics


class Screen(pyte.Screen):
    """pyte's screen, plus REP (CSI b) and aixterm bright colours that are not read as bold."""

    last_drawn = " "

    def draw(self, data):
        if data:
            self.last_drawn = data[-1]
        super().draw(data)

    def repeat_last(self, count=1, *args, **kwargs):
        self.draw(self.last_drawn * max(count, 1))

    def select_graphic_rendition(self, *attrs, **kwargs):
        if not attrs:
            super().select_graphic_rendition()
            return
        chunk = []
        i = 0
        while i < len(attrs):
            attr = attrs[i]
            if attr in (38, 48):
                length = 3 if i + 1 < len(attrs) and attrs[i + 1] == 5 else 5
                chunk.extend(attrs[i:i + length])
                i += length
                continue
            if attr in graphics.FG_AIXTERM or attr in graphics.BG_AIXTERM:
                if chunk:
                    super().select_graphic_rendition(*chunk)
                    chunk = []
                if attr in graphics.FG_AIXTERM:
                    change = {"fg": "bright" + graphics.FG_AIXTERM[attr]}
                else:
                    change = {"bg": "bright" + graphics.BG_AIXTERM[attr]}
                self.cursor.attrs = self.cursor.attrs._replace(**change)
            else:
                chunk.append(attr)
            i += 1
        if chunk:
            super().select_graphic_rendition(*chunk)


class Stream(pyte.ByteStream):
    csi = dict(pyte.ByteStream.csi, b="repeat_last")


def main():
    columns, rows = int(sys.argv[1]), int(sys.argv[2])
    screen = Screen(columns, rows)
    stream = Stream(screen)
    stream.feed(sys.stdin.buffer.read())
    out = sys.stdout
    out.write("cursor %d %d %d\n" % (screen.cursor.x, screen.cursor.y, 1 if screen.cursor.hidden else 0))
    out.write("title %s\n" % (screen.title.encode("utf-8").hex() or "-"))
    out.write("icon %s\n" % (screen.icon_name.encode("utf-8").hex() or "-"))
    for y in range(rows):
        line = screen.buffer[y]
        cells = []
        for x in range(columns):
            char = line[x]
            code = ord(char.data) if len(char.data) == 1 else 0
            cells.append("%x:%s:%s:%d:%d" % (code, char.fg, char.bg, char.bold, char.reverse))
        out.write(" ".join(cells) + "\n")


main()
