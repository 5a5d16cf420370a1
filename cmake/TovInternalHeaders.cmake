# Which headers are internal. A header in a detail/ folder
# (tov/<subsystem>/detail/) is internal to the library, not to its subsystem:
# any library source whose row of the layering allows that folder may include
# it, and so may the library's own tests and benchmarks; no public header
# includes one, and it is never installed. Every other header of tov/ is
# public. The install rules and the install test both read this file.
set(TOV_INTERNAL_HEADER_FOLDER detail)
set(TOV_INTERNAL_HEADER_REGEX "(^|/)${TOV_INTERNAL_HEADER_FOLDER}/")
