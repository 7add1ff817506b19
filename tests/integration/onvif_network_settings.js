// One SetNetworkInterfaces of the ONVIF client (the npm package "onvif") and
// what it made of the answer, as one JSON line: {err, rebootNeeded} (and the
// answer's text after an error).
// Environment: ONVIF_NPM, CAM_IP, CAM_PORT, ADMIN_PASSWORD, DHCP ("true" or
// "false"), ADDRESS and PREFIX (the Manual entry the client always sends).
'use strict';
const path = require('path');
const onvif = require(path.join(process.env.ONVIF_NPM, 'node_modules', 'onvif'));

const cam = new onvif.Cam({hostname: process.env.CAM_IP, port: Number(process.env.CAM_PORT), username: 'admin',
	password: process.env.ADMIN_PASSWORD, autoconnect: false, timeout: 30000});
// The clock first (for the digests), then the service addresses.
cam.getSystemDateAndTime(() => cam.getCapabilities(() => {
	cam.setNetworkInterfaces({interfaceToken: 'eth0', networkInterface: {enabled: true, IPv4: {enabled: true,
		DHCP: process.env.DHCP === 'true', manual: {address: process.env.ADDRESS, prefixLength: Number(process.env.PREFIX)}}}},
	(err, data, xml) => {
		console.log(JSON.stringify({err: err ? String(err) : null, rebootNeeded: data ? data.rebootNeeded : null,
			answer: err ? String(xml || '').slice(-1500) : undefined}));
		process.exit(0);
	});
}));
