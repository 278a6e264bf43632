# Warnings and sanitizers shared by every target of the project.
if(ORVANE_SANITIZE_ADDRESS AND ORVANE_SANITIZE_THREAD)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()

set(ORVANE_SANITIZER_FLAGS "")
if(ORVANE_SANITIZE_ADDRESS)
  set(ORVANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ORVANE_SANITIZE_THREAD)
  set(ORVANE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's fences are not modelled by the sanitizer; its mutexes order the handlers.
  add_compile_options(-Wno-tsan)
endif()
if(ORVANE_SANITIZER_FLAGS)
  add_compile_options(${ORVANE_SANITIZER_FLAGS})
  add_link_options(${ORVANE_SANITIZER_FLAGS})
endif()

function(orvane_apply_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# A single-threaded peer program that tests start as a child gains nothing from
# ThreadSanitizer, whose start-up cost would slow every launch; it stays plain.
function(orvane_peer_program target)
  if(ORVANE_SANITIZE_THREAD)
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      if(options)
        list(REMOVE_ITEM options ${ORVANE_SANITIZER_FLAGS} -Wno-tsan)
        set_target_properties(${target} PROPERTIES ${property} "${options}")
      endif()
    endforeach()
  endif()
endfunction()
