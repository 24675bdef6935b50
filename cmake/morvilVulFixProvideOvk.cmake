# morvilVulFix_provide_ovk(target): makes the executable `target` the supplier of the ovk
# facilities to the plug-in it loads. Links the host-side implementation (morvilVulFix::ovkhost)
# whole, so that no facility is left out for want of a reference in the host itself, and exports
# it through the dynamic symbol table, where the dynamic linker resolves the plug-in's undefined
# ovk symbols when the plug-in is loaded. Used by this project's own hosts and installed with the
# CMake package for everyone else's.
function(morvilVulFix_provide_ovk target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,morvilVulFix::ovkhost>")
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
