"""ONVIF media, PTZ, imaging and DeviceIO services of the running application
with raw SOAP envelopes through curl: every answer the tests call checked
against its service's WSDL schema with xmllint, the faults of refused
requests, and the stored media profile across a restart."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from itest_common import check, failures  # noqa: E402
from onvif_common import (ADMIN_PASSWORD, App, body_child, envelope, fault_subcodes, post, sync_clock,  # noqa: E402
                          token, validate)

TRT = 'xmlns="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
TPTZ = 'xmlns="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
TIMG = 'xmlns="http://www.onvif.org/ver20/imaging/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
TMD = 'xmlns="http://www.onvif.org/ver10/deviceIO/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
TPTZ10 = 'xmlns="http://www.onvif.org/ver10/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
TIMG10 = 'xmlns="http://www.onvif.org/ver10/imaging/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
P0 = "<ProfileToken>0_PROFILE_WITH_THERMAL</ProfileToken>"
VS = "<VideoSourceToken>0_VIDEO_SOURCE</VideoSourceToken>"

# (service wsdl, body) of operations whose answers must match the schema.
ANSWERS = [
    ("media.wsdl", "<GetProfiles %s/>" % TRT),
    ("media.wsdl", "<GetProfile %s>%s</GetProfile>" % (TRT, P0)),
    ("media.wsdl", "<GetVideoSources %s/>" % TRT),
    ("media.wsdl", "<GetAudioSources %s/>" % TRT),
    ("media.wsdl", "<GetVideoSourceConfigurations %s/>" % TRT),
    ("media.wsdl", "<GetVideoEncoderConfigurations %s/>" % TRT),
    ("media.wsdl", "<GetAudioEncoderConfigurations %s/>" % TRT),
    ("media.wsdl", "<GetAudioOutputConfigurations %s/>" % TRT),
    ("media.wsdl", "<GetAudioDecoderConfigurations %s/>" % TRT),
    ("media.wsdl", "<GetMetadataConfigurations %s/>" % TRT),
    ("media.wsdl", "<GetCompatibleVideoEncoderConfigurations %s>%s</GetCompatibleVideoEncoderConfigurations>"
     % (TRT, P0)),
    ("media.wsdl", "<GetVideoEncoderConfigurationOptions %s/>" % TRT),
    ("media.wsdl", "<GetVideoSourceConfigurationOptions %s>%s</GetVideoSourceConfigurationOptions>" % (TRT, P0)),
    ("media.wsdl", "<GetAudioEncoderConfigurationOptions %s/>" % TRT),
    ("media.wsdl", "<GetAudioDecoderConfigurationOptions %s/>" % TRT),
    ("media.wsdl", "<GetAudioOutputConfigurationOptions %s/>" % TRT),
    ("media.wsdl", "<GetMetadataConfigurationOptions %s/>" % TRT),
    ("media.wsdl", "<GetGuaranteedNumberOfVideoEncoderInstances %s><ConfigurationToken>0_VIDEO_SOURCE_CONFIG"
     "</ConfigurationToken></GetGuaranteedNumberOfVideoEncoderInstances>" % TRT),
    ("media.wsdl", "<GetStreamUri %s><StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
     "</tt:Protocol></tt:Transport></StreamSetup>%s</GetStreamUri>" % (TRT, P0)),
    ("media.wsdl", "<GetSnapshotUri %s>%s</GetSnapshotUri>" % (TRT, P0)),
    ("media.wsdl", "<SetSynchronizationPoint %s>%s</SetSynchronizationPoint>" % (TRT, P0)),
    ("ptz.wsdl", "<GetNodes %s/>" % TPTZ),
    ("ptz.wsdl", "<GetNode %s><NodeToken>PTZNodeToken3</NodeToken></GetNode>" % TPTZ),
    ("ptz.wsdl", "<GetConfigurations %s/>" % TPTZ),
    ("ptz.wsdl", "<GetConfigurationOptions %s><ConfigurationToken>PTZConfigurationToken1</ConfigurationToken>"
     "</GetConfigurationOptions>" % TPTZ),
    ("ptz.wsdl", "<SetPreset %s>%s<PresetName>gate</PresetName><PresetToken>3</PresetToken></SetPreset>" % (TPTZ, P0)),
    ("ptz.wsdl", "<GetPresets %s>%s</GetPresets>" % (TPTZ, P0)),
    ("ptz.wsdl", "<GotoPreset %s>%s<PresetToken>3</PresetToken></GotoPreset>" % (TPTZ, P0)),
    ("ptz.wsdl", "<ContinuousMove %s>%s<Velocity><tt:Zoom x=\"0.4\"/></Velocity><Timeout>PT2S</Timeout>"
     "</ContinuousMove>" % (TPTZ, P0)),
    ("ptz.wsdl", "<Stop %s>%s</Stop>" % (TPTZ, P0)),
    ("ptz.wsdl", "<AbsoluteMove %s>%s<Position><tt:Zoom x=\"0.3\"/></Position></AbsoluteMove>" % (TPTZ, P0)),
    ("ptz.wsdl", "<RelativeMove %s>%s<Translation><tt:Zoom x=\"-0.1\"/></Translation></RelativeMove>" % (TPTZ, P0)),
    ("ptz.wsdl", "<SendAuxiliaryCommand %s>%s<AuxiliaryData>tt:Wiper|On</AuxiliaryData></SendAuxiliaryCommand>"
     % (TPTZ, P0)),
    ("imaging.wsdl", "<GetImagingSettings %s>%s</GetImagingSettings>" % (TIMG, VS)),
    ("imaging.wsdl", "<GetOptions %s>%s</GetOptions>" % (TIMG, VS)),
    ("imaging.wsdl", "<GetMoveOptions %s>%s</GetMoveOptions>" % (TIMG, VS)),
    ("imaging.wsdl", "<GetStatus %s>%s</GetStatus>" % (TIMG, VS)),
    ("imaging.wsdl", "<Move %s>%s<Focus><tt:Continuous><tt:Speed>-0.2</tt:Speed></tt:Continuous></Focus></Move>"
     % (TIMG, VS)),
    ("imaging.wsdl", "<Stop %s>%s</Stop>" % (TIMG, VS)),
    ("deviceio.wsdl", "<GetSerialPorts %s/>" % TMD),
    ("deviceio.wsdl", "<GetSerialPortConfiguration %s><SerialPortToken>1_SERIAL</SerialPortToken>"
     "</GetSerialPortConfiguration>" % TMD),
    ("deviceio.wsdl", "<GetSerialPortConfigurationOptions %s><SerialPortToken>0_SERIAL</SerialPortToken>"
     "</GetSerialPortConfigurationOptions>" % TMD),
]

# The first versions of PTZ and imaging, each sent as SOAP 1.1 and 1.2:
# (schema, body, texts the answer contains).
ANSWERS10 = [
    ("ptz10.xsd", "<GetNodes %s/>" % TPTZ10, ["PTZNodeToken1"]),
    ("ptz10.xsd", "<GetNode %s><Name>PTZNodeToken2</Name></GetNode>" % TPTZ10, ['token="PTZNodeToken2"']),
    ("ptz10.xsd", "<GetNode %s><NodeToken>PTZNodeToken3</NodeToken></GetNode>" % TPTZ10, ['token="PTZNodeToken3"']),
    ("ptz10.xsd", "<GetConfigurations %s/>" % TPTZ10, ["PTZConfigurationToken1"]),
    ("ptz10.xsd", "<GetConfiguration %s><Name>PTZConfigurationToken4</Name></GetConfiguration>" % TPTZ10,
     ['token="PTZConfigurationToken4"']),
    ("ptz10.xsd", "<GetConfigurationOptions %s><ConfigurationToken>PTZConfigurationToken1</ConfigurationToken>"
     "</GetConfigurationOptions>" % TPTZ10, ["PT2M"]),
    ("ptz10.xsd", "<SetConfiguration %s><PTZConfiguration token=\"PTZConfigurationToken1\"><tt:Name>c</tt:Name>"
     "<tt:UseCount>1</tt:UseCount><tt:NodeToken>PTZNodeToken1</tt:NodeToken></PTZConfiguration>"
     "<ForcePersistence>false</ForcePersistence></SetConfiguration>" % TPTZ10, []),
    ("ptz10.xsd", "<SetPreset %s>%s<PresetName>door</PresetName><PresetToken>7</PresetToken></SetPreset>"
     % (TPTZ10, P0), []),
    ("ptz10.xsd", "<GetPresets %s>%s</GetPresets>" % (TPTZ10, P0), ['token="7"', "door"]),
    ("ptz10.xsd", "<GotoPreset %s>%s<PresetName>door</PresetName></GotoPreset>" % (TPTZ10, P0), []),
    ("ptz10.xsd", "<GotoPreset %s>%s<PresetToken>7</PresetToken></GotoPreset>" % (TPTZ10, P0), []),
    ("ptz10.xsd", "<ContinuousMove %s>%s<Velocity><tt:Zoom x=\"-0.3\"/></Velocity></ContinuousMove>"
     % (TPTZ10, P0), []),
    ("ptz10.xsd", "<Stop %s>%s</Stop>" % (TPTZ10, P0), []),
    ("ptz10.xsd", "<AbsoluteMove %s>%s<Position><tt:Zoom x=\"0.3\"/></Position></AbsoluteMove>" % (TPTZ10, P0), []),
    ("ptz10.xsd", "<RelativeMove %s>%s<Translation><tt:Zoom x=\"0.1\"/></Translation></RelativeMove>"
     % (TPTZ10, P0), []),
    ("ptz10.xsd", "<SendAuxiliaryCommand %s>%s<AuxiliaryData>tt:IRLamp|On</AuxiliaryData></SendAuxiliaryCommand>"
     % (TPTZ10, P0), ["tt:IRLamp|On"]),
    ("ptz10.xsd", "<GotoHomePosition %s>%s</GotoHomePosition>" % (TPTZ10, P0), []),
    ("ptz10.xsd", "<SetHomePosition %s>%s</SetHomePosition>" % (TPTZ10, P0), []),
    ("ptz10.xsd", "<RemovePreset %s>%s<PresetName>door</PresetName></RemovePreset>" % (TPTZ10, P0), []),
    ("imaging10.xsd", "<SetImagingSettings %s>%s<ImagingSettings><tt:Brightness>77</tt:Brightness><tt:Focus>"
     "<tt:AutoFocusMode>MANUAL</tt:AutoFocusMode><tt:DefaultSpeed>0.5</tt:DefaultSpeed><tt:NearLimit>1</tt:NearLimit>"
     "<tt:FarLimit>2</tt:FarLimit></tt:Focus></ImagingSettings></SetImagingSettings>" % (TIMG10, VS), []),
    # The zoom module offers focus, but no brightness (no image sensor).
    ("imaging10.xsd", "<GetImagingSettings %s>%s</GetImagingSettings>" % (TIMG10, VS),
     [">MANUAL<", "DefaultSpeed>0.5<", "FarLimit>2<"]),
    ("imaging10.xsd", "<GetOptions %s>%s</GetOptions>" % (TIMG10, VS), ["<tt:Min>-10</tt:Min>", "AutoFocusModes>MANUAL<"]),
    ("imaging10.xsd", "<GetMoveOptions %s>%s</GetMoveOptions>" % (TIMG10, VS), ["Continuous"]),
    ("imaging10.xsd", "<Move %s>%s<Focus><tt:Continuous><tt:Speed>1.5</tt:Speed></tt:Continuous></Focus></Move>"
     % (TIMG10, VS), []),
    ("imaging10.xsd", "<Stop %s>%s</Stop>" % (TIMG10, VS), []),
    # The current version's settings carry the input's connection state in
    # the extension namespace.
    ("imaging.wsdl", "<GetImagingSettings %s>%s</GetImagingSettings>" % (TIMG, VS),
     ["ConnectionStatus>true</", "urn:ipcam:imaging:extension"]),
    ("media.wsdl", "<GetMetadataConfigurationOptions %s/>" % TRT, ["topicExpression/ConcreteSet",
                                                                    "messageContentFilter/ItemFilter"]),
    ("media.wsdl", "<GetMetadataConfigurations %s/>" % TRT, ["topicExpression/ConcreteSet",
                                                              "messageContentFilter/ItemFilter"]),
    # Option answers from the option rows: without tokens H.264 from the
    # primary row and JPEG from the secondary one; the secondary configuration
    # alone offers both from its row.
    ("media.wsdl", "<GetVideoEncoderConfigurationOptions %s/>" % TRT, ["<tt:JPEG>", ">10240<", ">4096<"]),
    ("media.wsdl", "<GetVideoEncoderConfigurationOptions %s><ConfigurationToken>1_SECONDARY1_VIDEO_ENCODER_CONFIG_"
     "WITH_AUDIO</ConfigurationToken></GetVideoEncoderConfigurationOptions>" % TRT, ["<tt:JPEG>", ">255<", ">60<"]),
    ("media.wsdl", "<GetVideoSourceConfigurationOptions %s/>" % TRT, [">0_VIDEO_SOURCE<"]),
    ("media.wsdl", "<GetAudioSourceConfigurationOptions %s/>" % TRT, [">0_AUDIO_SOURCE<"]),
    ("media.wsdl", "<GetAudioOutputConfigurationOptions %s/>" % TRT, [">0_AUDIO_OUTPUT<", ">31<"]),
    ("media.wsdl", "<GetAudioEncoderConfigurationOptions %s><ConfigurationToken>0_AUDIO_ENCODER_CONFIG_PRIMARY"
     "</ConfigurationToken></GetAudioEncoderConfigurationOptions>" % TRT, [">G711<", ">AAC<",
     "Items>32</tt:Items><tt:Items>44</tt:Items><tt:Items>48</"]),
    ("media.wsdl", "<GetAudioDecoderConfigurationOptions %s/>" % TRT, ["G711DecOptions", "AACDecOptions",
                                                                        "Items>64</tt:Items><tt:Items>128</"]),
    ("media.wsdl", "<GetGuaranteedNumberOfVideoEncoderInstances %s><ConfigurationToken>0_VIDEO_SOURCE_CONFIG"
     "</ConfigurationToken></GetGuaranteedNumberOfVideoEncoderInstances>" % TRT,
     ["TotalNumber>2<", "JPEG>1<", "H264>2<"]),
    # Preset tours: offered, none kept; the one tour slot has the empty token.
    ("ptz.wsdl", "<GetPresetTours %s>%s</GetPresetTours>" % (TPTZ, P0), ["GetPresetToursResponse"]),
    ("ptz.wsdl", "<GetPresetTour %s>%s<PresetTourToken></PresetTourToken></GetPresetTour>" % (TPTZ, P0),
     [">Idle<", "AutoStart>false<"]),
    ("ptz.wsdl", "<GetPresetTourOptions %s>%s</GetPresetTourOptions>" % (TPTZ, P0),
     [">10000<", ">Forward<", ">128</", ">PT4M15S<", ">PT0S<"]),
    ("ptz.wsdl", "<CreatePresetTour %s>%s</CreatePresetTour>" % (TPTZ, P0), ["CreatePresetTourResponse"]),
]

# First-version requests that are refused: (body, first and second fault
# subcode; a SOAP 1.1 fault carries only the first).
FAULTS10 = [
    ("<GetNode %s><Name>nope</Name></GetNode>" % TPTZ10, "ter:InvalidArgVal", "ter:NoEntity"),
    ("<GetConfiguration %s><PTZConfigurationToken>nope</PTZConfigurationToken></GetConfiguration>" % TPTZ10,
     "ter:Action", "ter:NoConfig"),
    ("<GotoPreset %s>%s<PresetName>nowhere</PresetName></GotoPreset>" % (TPTZ10, P0), "ter:InvalidArgVal",
     "ter:NoToken"),
    ("<GetStatus %s>%s</GetStatus>" % (TPTZ10, P0), "ter:Action", "ter:NoStatus"),
    ("<GetOptions %s><VideoSourceToken>nope</VideoSourceToken></GetOptions>" % TIMG10, "ter:InvalidArgVal",
     "ter:NoSource"),
    ("<SetImagingSettings %s>%s<ImagingSettings><tt:Brightness>300</tt:Brightness></ImagingSettings>"
     "</SetImagingSettings>" % (TIMG10, VS), "ter:InvalidArgVal", "ter:SettingsInvalid"),
] + [
    # A focus speed that is no number has no direction: refused as the second version refuses it.
    ("<Move %s>%s<Focus><tt:Continuous><tt:Speed>%s</tt:Speed></tt:Continuous></Focus></Move>" % (TIMG10, VS, speed),
     "ter:InvalidArgVal", "ter:SettingsInvalid") for speed in ("NaN", "INF", "-INF")
]

# (body, fault subcode expected) of refused requests.
FAULTS = [
    ("<DeleteProfile %s>%s</DeleteProfile>" % (TRT, P0), "ter:DeletionOfFixedProfile"),
    ("<GetProfile %s><ProfileToken>nope</ProfileToken></GetProfile>" % TRT, "ter:NoProfile"),
    ("<GetSnapshotUri %s><ProfileToken>nope</ProfileToken></GetSnapshotUri>" % TRT, "ter:NoProfile"),
    ("<AddVideoEncoderConfiguration %s>%s<ConfigurationToken>nope</ConfigurationToken>"
     "</AddVideoEncoderConfiguration>" % (TRT, P0), "ter:NoConfig"),
    ("<AddMetadataConfiguration %s>%s<ConfigurationToken>nope</ConfigurationToken>"
     "</AddMetadataConfiguration>" % (TRT, P0), "ter:NoConfig"),
    ("<GetVideoEncoderConfigurationOptions %s><ConfigurationToken>nope</ConfigurationToken>"
     "</GetVideoEncoderConfigurationOptions>" % TRT, "ter:NoConfig"),
    ("<SetAudioEncoderConfiguration %s><Configuration token=\"0_AUDIO_ENCODER_CONFIG_PRIMARY\"><tt:Name>a</tt:Name>"
     "<tt:UseCount>1</tt:UseCount><tt:Encoding>AAC</tt:Encoding><tt:Bitrate>64</tt:Bitrate>"
     "<tt:SampleRate>44</tt:SampleRate><tt:SessionTimeout>PT60S</tt:SessionTimeout></Configuration>"
     "<ForcePersistence>true</ForcePersistence></SetAudioEncoderConfiguration>" % TRT, "ter:ConfigModify"),
    ("<GetVideoAnalyticsConfigurations %s/>" % TRT, "ter:VideoAnalyticsNotSupported"),
    ("<SetPreset %s>%s<PresetName>x</PresetName><PresetToken>300</PresetToken></SetPreset>" % (TPTZ, P0),
     "ter:NoToken"),
    ("<GotoPreset %s>%s<PresetToken>9</PresetToken></GotoPreset>" % (TPTZ, P0), "ter:NoToken"),
    ("<GetStatus %s>%s</GetStatus>" % (TPTZ, P0), "ter:NoStatus"),
    ("<AbsoluteMove %s>%s<Position><tt:PanTilt x=\"1.5\" y=\"0\"/></Position></AbsoluteMove>" % (TPTZ, P0),
     "ter:InvalidPosition"),
    ("<ContinuousMove %s>%s<Velocity><tt:Zoom x=\"0.5\"/></Velocity><Timeout>PT999999999S</Timeout>"
     "</ContinuousMove>" % (TPTZ, P0), "ter:TimeoutNotSupported"),
    ("<SendAuxiliaryCommand %s>%s<AuxiliaryData>rm -rf</AuxiliaryData></SendAuxiliaryCommand>" % (TPTZ, P0),
     "ter:NoPTZProfile"),
    ("<GetNode %s><NodeToken>nope</NodeToken></GetNode>" % TPTZ, "ter:NoEntity"),
    ("<GetPresetTours %s><ProfileToken>nope</ProfileToken></GetPresetTours>" % TPTZ, "ter:NoProfile"),
    ("<GetPresetTour %s>%s<PresetTourToken>1</PresetTourToken></GetPresetTour>" % (TPTZ, P0), "ter:NoToken"),
    ("<GetPresetTourOptions %s>%s<PresetTourToken>1</PresetTourToken></GetPresetTourOptions>" % (TPTZ, P0),
     "ter:NoPTZProfile"),
    ("<CreatePresetTour %s><ProfileToken>nope</ProfileToken></CreatePresetTour>" % TPTZ, "ter:NoProfile"),
    ("<GetOptions %s><VideoSourceToken>nope</VideoSourceToken></GetOptions>" % TIMG, "ter:NoSource"),
    ("<Move %s>%s<Focus><tt:Continuous><tt:Speed>1.5</tt:Speed></tt:Continuous></Focus></Move>" % (TIMG, VS),
     "ter:SettingsInvalid"),
] + [
    ("<Move %s>%s<Focus><tt:Continuous><tt:Speed>%s</tt:Speed></tt:Continuous></Focus></Move>" % (TIMG, VS, speed),
     "ter:SettingsInvalid") for speed in ("NaN", "INF", "-INF")
] + [
    ("<GetSerialPortConfiguration %s><SerialPortToken>2_SERIAL</SerialPortToken></GetSerialPortConfiguration>"
     % TMD, "ter:InvalidSerialPort"),
    ("<GetSerialPortConfiguration %s><SerialPortToken>10_SERIAL</SerialPortToken></GetSerialPortConfiguration>"
     % TMD, "ter:InvalidSerialPort"),
    ("<SendReceiveSerialCommand %s><SerialData><tmd:String xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\">"
     "0123456789</tmd:String></SerialData></SendReceiveSerialCommand>" % TMD, "ter:ActionNotSupported"),
    ("<SetSerialPortConfiguration %s><SerialPortConfiguration token=\"0_SERIAL\" type=\"RS232\"><BaudRate>9600"
     "</BaudRate><ParityBit>None</ParityBit><CharacterLength>8</CharacterLength><StopBit>1</StopBit>"
     "</SerialPortConfiguration><ForcePersistance>true</ForcePersistance></SetSerialPortConfiguration>" % TMD,
     "ter:ActionNotSupported"),
]


def main():
    app = App(mac="00:1C:23:01:10:20")  # a camera with a VISCA zoom module
    try:
        check("ipcam_app answers ONVIF", app.start(), open(app.log).read()[-3000:])
        if failures:
            return 1
        sync_clock(app.url())

        def call(body):
            return post(app.url(), envelope(12, body, token("admin", ADMIN_PASSWORD)), 12)

        for wsdl, body in ANSWERS:
            name = body.split(" ")[0][1:]
            code, text = call(body)
            el = body_child(text) if code else None
            answered = code == 200 and el is not None and "Fault" not in el.tag
            check("%s answers" % name, answered, "%d %s" % (code, text[:800]))
            if answered:
                ok, msg = validate(text, wsdl)
                check("%s answer matches the schema of %s" % (name, wsdl), ok, msg + text[:600])
        for version in (11, 12):
            for xsd, body, texts in ANSWERS10:
                name = "%s %s (SOAP 1.%d)" % (xsd.split(".")[0], body.split(" ")[0][1:], version - 10)
                code, text = post(app.url(), envelope(version, body, token("admin", ADMIN_PASSWORD)), version)
                el = body_child(text) if code else None
                answered = code == 200 and el is not None and "Fault" not in el.tag
                check("%s answers" % name, answered, "%d %s" % (code, text[:800]))
                if answered:
                    ok, msg = validate(text, xsd)
                    check("%s answer matches %s" % (name, xsd), ok, msg + text[:600])
                    missing = [t for t in texts if t not in text]
                    check("%s answer carries %s" % (name, texts), not missing, text[:1200])
            for body, first, second in FAULTS10:
                name = body.split(" ")[0][1:]
                subcode = second if version == 12 else first
                code, text = post(app.url(), envelope(version, body, token("admin", ADMIN_PASSWORD)), version)
                check("first version %s (SOAP 1.%d) is refused with %s" % (name, version - 10, subcode),
                      code in (400, 500) and subcode in " ".join(fault_subcodes(text)), "%d %s" % (code, text[:800]))
            # GetStatus of the first imaging version is not offered: the engine's generic fault.
            code, text = post(app.url(), envelope(version, "<GetStatus %s>%s</GetStatus>" % (TIMG10, VS),
                                                  token("admin", ADMIN_PASSWORD)), version)
            check("imaging10 GetStatus (SOAP 1.%d) answers the generic fault" % (version - 10),
                  code in (400, 500) and "Fault" in text, "%d %s" % (code, text[:600]))
        for body, subcode in FAULTS:
            name = body.split(" ")[0][1:]
            code, text = call(body)
            check("%s is refused with %s" % (name, subcode), code in (400, 500) and subcode in fault_subcodes(text),
                  "%d %s" % (code, text[:800]))

        # The stored profile: the profile changed last survives a restart; deleting
        # another profile keeps it.
        code, text = call("<CreateProfile %s><Name>kept</Name><Token>kept</Token></CreateProfile>" % TRT)
        check("CreateProfile kept", code == 200 and 'token="kept"' in text, text[:600])
        code, text = call("<AddVideoEncoderConfiguration %s><ProfileToken>kept</ProfileToken><ConfigurationToken>"
                          "1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO</ConfigurationToken>"
                          "</AddVideoEncoderConfiguration>" % TRT)
        check("AddVideoEncoderConfiguration stores profile kept", code == 200, text[:600])
        code, text = call("<CreateProfile %s><Name>gone</Name></CreateProfile>" % TRT)
        check("CreateProfile without a token takes the name", code == 200 and 'token="gone"' in text, text[:600])
        code, text = call("<DeleteProfile %s><ProfileToken>gone</ProfileToken></DeleteProfile>" % TRT)
        check("DeleteProfile gone", code == 200, text[:600])
        for _ in range(2):
            code, text = call("<RemoveAudioSourceConfiguration %s>%s</RemoveAudioSourceConfiguration>" % (TRT, P0))
        check("RemoveAudioSourceConfiguration twice: the second finds none",
              code in (400, 500) and "ter:NoConfig" in fault_subcodes(text), text[:600])
        code, text = call("<AddAudioSourceConfiguration %s>%s<ConfigurationToken>0_AUDIO_SOURCE_CONFIG"
                          "</ConfigurationToken></AddAudioSourceConfiguration>" % (TRT, P0))
        code, text = call("<AddVideoEncoderConfiguration %s><ProfileToken>kept</ProfileToken><ConfigurationToken>"
                          "1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO</ConfigurationToken>"
                          "</AddVideoEncoderConfiguration>" % TRT)
        app.stop()
        check("ipcam_app starts again", app.start(), open(app.log).read()[-3000:])
        sync_clock(app.url())
        code, text = call("<GetProfile %s><ProfileToken>kept</ProfileToken></GetProfile>" % TRT)
        check("the stored profile is back after the restart with its encoder",
              code == 200 and "1_SECONDARY1_VIDEO_ENCODER_CONFIG_WITH_AUDIO" in text, text[:800])
        code, text = call("<GetPresets %s>%s</GetPresets>" % (TPTZ, P0))
        check("preset 3 survives the restart", code == 200 and re.search(r'token="3"', text), text[:800])
        report = app.sanitizer_report()
        check("no sanitizer report", not report, report)
    finally:
        app.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
