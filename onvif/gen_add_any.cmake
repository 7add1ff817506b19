# Keeps the open content of three event types as literal XML in the wsdl2h
# output (-x drops every xs:any): the filter elements of a subscription, the
# message of a notification and the topic set of the event properties.
file(READ ${FILE} text)
set(filter_head "class wsnt__FilterType\n{ public:\n")
set(message_head "    class _wsnt__NotificationMessageHolderType_Message\n    { public:\n")
set(topicset_head "class wstop__TopicSetType : public wstop__ExtensibleDocumented\n{ public:\n")
foreach(head IN ITEMS filter_head message_head topicset_head)
  string(FIND "${text}" "${${head}}" at)
  if(at LESS 0)
    message(FATAL_ERROR "gen_add_any: no ${head} in ${FILE}")
  endif()
endforeach()
string(REPLACE "${filter_head}" "${filter_head}    std::vector<_XML> __any 0;\n" text "${text}")
string(REPLACE "${message_head}" "${message_head}        _XML __any 1;\n" text "${text}")
string(REPLACE "${topicset_head}" "${topicset_head}    _XML __any 0;\n" text "${text}")
file(WRITE ${FILE} "${text}")
