# web_pages.cmake - sp_web_page(): a page of sptrace made at build time from real files under tools/web.
#   sp_web_page(TARGET_VAR HEADER SYMBOL HTML CSS JS...)
# Generates ${CMAKE_CURRENT_BINARY_DIR}/web/HEADER (a constant SYMBOL with the whole page, @DATA@ left in it)
# and web/<HTML's name>.template.html beside it, and appends the header's path to TARGET_VAR's list, to be
# listed among a target's sources; the header's folder is ${SP_WEB_INCLUDE_DIR}.
set(SP_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SP_WEB_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/web)
function(sp_web_page out_var header symbol html css)
  set(js_files "")
  foreach(j IN LISTS ARGN)
    list(APPEND js_files ${SP_WEB_DIR}/${j})
  endforeach()
  get_filename_component(stem ${html} NAME_WE)
  set(out_h ${SP_WEB_INCLUDE_DIR}/${header})
  set(out_html ${SP_WEB_INCLUDE_DIR}/${stem}.template.html)
  string(REPLACE ";" "|" js_arg "${js_files}")
  add_custom_command(OUTPUT ${out_h} ${out_html}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DHTML=${SP_WEB_DIR}/${html} -DCSS=${SP_WEB_DIR}/${css}
            "-DJS=${js_arg}" -DOUT_H=${out_h} -DOUT_HTML=${out_html} -P ${SP_WEB_DIR}/embed_page.cmake
    DEPENDS ${SP_WEB_DIR}/${html} ${SP_WEB_DIR}/${css} ${js_files} ${SP_WEB_DIR}/embed_page.cmake
    COMMENT "Embedding the page ${html}" VERBATIM)
  set(${out_var} ${${out_var}} ${out_h} PARENT_SCOPE)
endfunction()
