# After the page's .TH (which sets the man macros' defaults): no hyphenation, and no
# line break after a hyphen, so that an option (--period) or a path
# (/usr/arm-linux-gnueabihf) is never split across two lines.
/^\.TH /a\
.nh\
.cflags 0 -
