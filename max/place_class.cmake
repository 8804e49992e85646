# Makes the external's translation unit from the Faust Max/MSP architecture,
# as the faust compiler does: no vector intrinsics, and mydsp as the user
# section. Run with -DARCHITECTURE=<max-msp64.cpp> -DOUTPUT=<file>.

file(READ "${ARCHITECTURE}" text)
foreach(placeholder "<<includeIntrinsic>>" "<<includeclass>>")
  string(FIND "${text}" "${placeholder}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${ARCHITECTURE} has no ${placeholder}; is it a Faust architecture file?")
  endif()
endforeach()
string(REPLACE "<<includeIntrinsic>>" "" text "${text}")
string(REPLACE "<<includeclass>>" "#include \"mydsp.h\"" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
