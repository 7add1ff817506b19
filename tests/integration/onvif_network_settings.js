// One SetNetworkInterfaces of the ONVIF client (the npm package "onvif") and
// what it made of the answer, as one JSON line: {err, rebootNeeded}.
// Environment: ONVIF_NPM, CAM_IP, CAM_PORT, ADMIN_PASSWORD, DHCP ("true" or
// "false"), ADDRESS and PREFIX (the Manual entry the client always sends).
'use strict';
const path = require('path');
const onvif = require(path.join(process.env.ONVIF_NPM, 'node_modules', 'onvif'));

const cam = new onvif.Cam({hostname: process.env.CAM_IP, port: Number(process.env.CAM_PORT), username: 'admin',
	password: process.env.ADMIN_PASSWORD, autoconnect: false, timeout: 30000});
cam.getSystemDateAndTime(() => {
	cam.setNetworkInterfaces({interfaceToken: 'eth0', networkInterface: {enabled: true, IPv4: {enabled: true,
		DHCP: process.env.DHCP === 'true', manual: {address: process.env.ADDRESS, prefixLength: Number(process.env.PREFIX)}}}},
	(err, data) => {
		console.log(JSON.stringify({err: err ? String(err) : null, rebootNeeded: data ? data.rebootNeeded : null}));
		process.exit(0);
	});
});
