# Adds the WS-Security header import beside WS-Addressing in the wsdl2h output.
file(READ ${FILE} text)
string(REPLACE "#import \"wsa5.h\"" "#import \"wsse.h\"\n#import \"wsa5.h\"" text "${text}")
file(WRITE ${FILE} "${text}")
