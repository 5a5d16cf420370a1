# The one rule for which headers are internal: a header in a folder named
# "detail" (tov/<subsystem>/detail/) belongs to the sources of its subsystem
# and is never installed; every other header of tov/ is public. The install
# rules and the install test both read this file.
set(TOV_INTERNAL_HEADER_FOLDER detail)
set(TOV_INTERNAL_HEADER_REGEX "(^|/)${TOV_INTERNAL_HEADER_FOLDER}/")
