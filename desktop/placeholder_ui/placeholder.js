// Stands in for the web interface until its build exists: shows the app's name and version and
// asks the desktop app for the window, as the interface does at its start.
const desktop = window.tavrinDesktop;
if (desktop) {
  desktop.invoke('app_version').then((version) => {
    document.getElementById('version').textContent = `Version ${version}`;
    return desktop.invoke('show_main_window');
  });
}
