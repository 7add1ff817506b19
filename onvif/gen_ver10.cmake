cmake_minimum_required(VERSION 3.25)
# The first versions of the imaging and PTZ services (namespaces timg10 and
# tptz10) beside the current ones.
#
# MODE=schemas (before wsdl2h): writes into GEN
#   imaging10.xsd  our description of the imaging messages (SRC/schema),
#   ptz10.xsd      the PTZ messages of ptz.wsdl in the first version's
#                  namespace; the operations that take a name when no token is
#                  given (GetNode, GetConfiguration, RemovePreset, GotoPreset)
#                  get their optional name element, and SetPreset's answer
#                  may carry no token,
#   typemap.dat    gets the two prefixes.
#   imaging10.wsdl, ptz10.wsdl  their operations (the generated skeletons).
set(imaging_ops GetImagingSettings SetImagingSettings GetOptions Move Stop GetStatus GetMoveOptions)
set(ptz_ops GetNodes GetNode GetConfigurations GetConfiguration SetConfiguration GetConfigurationOptions
  GetPresets SetPreset RemovePreset GotoPreset GetStatus GotoHomePosition SetHomePosition ContinuousMove
  RelativeMove SendAuxiliaryCommand AbsoluteMove Stop)
set(imaging_ns "http://www.onvif.org/ver10/imaging/wsdl")
set(ptz_ns "http://www.onvif.org/ver10/ptz/wsdl")

# Replaces the text from the element named first up to the element named second.
function(replace_element var first second new)
  set(text "${${var}}")
  string(FIND "${text}" "<xs:element name=\"${first}\">" a)
  string(FIND "${text}" "<xs:element name=\"${second}\">" b)
  if(a LESS 0 OR b LESS a)
    message(FATAL_ERROR "gen_ver10: no element ${first} before ${second}")
  endif()
  string(SUBSTRING "${text}" 0 ${a} head)
  string(SUBSTRING "${text}" ${b} -1 tail)
  set(${var} "${head}${new}\n${tail}" PARENT_SCOPE)
endfunction()

function(request name)
  set(body "")
  foreach(item IN LISTS ARGN)
    string(APPEND body "<xs:element ${item}/>")
  endforeach()
  set(req "<xs:element name=\"${name}\"><xs:complexType><xs:sequence>${body}</xs:sequence></xs:complexType></xs:element>"
    PARENT_SCOPE)
endfunction()

# A service description of the operations over the messages of NAME.xsd
# (document/literal, SOAP 1.2 binding), from which wsdl2h makes the skeletons.
function(service name ns binding)
  string(CONCAT w "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap12/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:tns=\"${ns}\" targetNamespace=\"${ns}\">\n<wsdl:types><xs:schema targetNamespace=\"${ns}\" elementFormDefault=\"qualified\">"
    "<xs:include schemaLocation=\"${name}.xsd\"/></xs:schema></wsdl:types>\n")
  string(CONCAT port "<wsdl:portType name=\"${binding}Port\">\n")
  string(CONCAT bind "<wsdl:binding name=\"${binding}\" type=\"tns:${binding}Port\"><soap:binding style=\"document\" "
    "transport=\"http://schemas.xmlsoap.org/soap/http\"/>\n")
  foreach(op IN LISTS ARGN)
    string(APPEND w "<wsdl:message name=\"${op}Request\"><wsdl:part name=\"parameters\" element=\"tns:${op}\"/>"
      "</wsdl:message><wsdl:message name=\"${op}Response\"><wsdl:part name=\"parameters\" "
      "element=\"tns:${op}Response\"/></wsdl:message>\n")
    string(APPEND port "<wsdl:operation name=\"${op}\"><wsdl:input message=\"tns:${op}Request\"/>"
      "<wsdl:output message=\"tns:${op}Response\"/></wsdl:operation>\n")
    string(APPEND bind "<wsdl:operation name=\"${op}\"><soap:operation soapAction=\"${ns}/${op}\"/>"
      "<wsdl:input><soap:body use=\"literal\"/></wsdl:input><wsdl:output><soap:body use=\"literal\"/></wsdl:output>"
      "</wsdl:operation>\n")
  endforeach()
  file(WRITE ${GEN}/${name}.wsdl "${w}${port}</wsdl:portType>\n${bind}</wsdl:binding>\n</wsdl:definitions>\n")
endfunction()

if(MODE STREQUAL "schemas")
  # wsdl2h reads every schema location as relative to the file that names it.
  file(RELATIVE_PATH rel ${GEN} ${WSDL_DIR})
  file(READ ${SRC}/schema/imaging10.xsd text)
  string(REPLACE "@WSDL_DIR@" "${rel}" text "${text}")
  file(WRITE ${GEN}/imaging10.xsd "${text}")

  file(READ ${WSDL_DIR}/ptz.wsdl wsdl)
  string(FIND "${wsdl}" "<xs:schema " a)
  string(FIND "${wsdl}" "</xs:schema>" b)
  if(a LESS 0 OR b LESS a)
    message(FATAL_ERROR "gen_ver10: no schema in ptz.wsdl")
  endif()
  math(EXPR n "${b} - ${a} + 12")
  string(SUBSTRING "${wsdl}" ${a} ${n} text)
  string(REPLACE "http://www.onvif.org/ver20/ptz/wsdl" "${ptz_ns}" text "${text}")
  string(REPLACE "schemaLocation=\"./onvif.xsd\"" "schemaLocation=\"${rel}/onvif.xsd\"" text "${text}")
  set(tok "type=\"tt:ReferenceToken\"")
  request(GetNode "name=\"NodeToken\" ${tok} minOccurs=\"0\"" "name=\"Name\" type=\"tt:Name\" minOccurs=\"0\"")
  replace_element(text GetNode GetNodeResponse "${req}")
  request(GetConfiguration "name=\"PTZConfigurationToken\" ${tok} minOccurs=\"0\""
    "name=\"Name\" type=\"tt:Name\" minOccurs=\"0\"")
  replace_element(text GetConfiguration GetConfigurationResponse "${req}")
  request(SetPresetResponse "name=\"PresetToken\" ${tok} minOccurs=\"0\"")
  replace_element(text SetPresetResponse RemovePreset "${req}")
  foreach(op RemovePreset GotoPreset)
    set(items "name=\"ProfileToken\" ${tok}" "name=\"PresetToken\" ${tok} minOccurs=\"0\""
      "name=\"PresetName\" type=\"xs:string\" minOccurs=\"0\"")
    if(op STREQUAL "GotoPreset")
      list(APPEND items "name=\"Speed\" type=\"tt:PTZSpeed\" minOccurs=\"0\"")
    endif()
    request(${op} ${items})
    replace_element(text ${op} ${op}Response "${req}")
  endforeach()
  file(WRITE ${GEN}/ptz10.xsd "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n${text}\n")

  file(APPEND ${GEN}/typemap.dat "\ntimg10 = \"${imaging_ns}\"\ntptz10 = \"${ptz_ns}\"\n")
  service(imaging10 ${imaging_ns} ImagingBinding10 ${imaging_ops})
  service(ptz10 ${ptz_ns} PTZBinding10 ${ptz_ops})
else()
  message(FATAL_ERROR "gen_ver10: MODE is schemas or operations")
endif()
