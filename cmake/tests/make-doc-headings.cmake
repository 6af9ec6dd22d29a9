# cmake -DCMARK=<cmark-gfm or cmark> -DSOURCE_DIR=<this folder> -DOUT_DIR=<scratch folder> -P make-doc-headings.cmake
# Runs the page maker on headings.md and checks that every heading comes out
# whole, with the id GitHub gives it (repeats numbered).
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR} -DOUT_DIR=${OUT_DIR} -DCMARK=${CMARK} -DPAGES=headings.md
          -P "${SOURCE_DIR}/../make-doc.cmake"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make-doc.cmake failed (${status})")
endif()
file(READ "${OUT_DIR}/README.html" page)

# One string built piece by piece: a list would lose the ';'s.
set(expected "<h1 id=\"headings--their-ids\">Headings &amp; their ids</h1>\n")
string(APPEND expected "<h2 id=\"tom--jerry\">Tom &amp; Jerry</h2>\n")
string(APPEND expected "<h2 id=\"tom--jerry-1\">Tom &amp; Jerry</h2>\n")
string(APPEND expected "<h2 id=\"use-sfm-with-quotes-and-a--b-or-a-bracket\">")
string(APPEND expected "Use <code>sfm</code> with &quot;quotes&quot; and a &lt; b; or [a bracket</h2>\n")
string(APPEND expected "<h3 id=\"plain\">Plain</h3>\n")
string(APPEND expected "<p>One; two &amp; three.</p>\n")
string(FIND "${page}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The page's headings are not as expected.\nExpected:\n${expected}\nPage:\n${page}")
endif()
