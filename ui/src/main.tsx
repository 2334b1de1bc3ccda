// The page's entry: fonts and styles, the services the frame uses, and the frame itself.
import '@fontsource/sora/latin-600.css';
import '@fontsource/sora/latin-700.css';
import '@fontsource/manrope/latin-400.css';
import '@fontsource/manrope/latin-600.css';
import '@fontsource/manrope/latin-700.css';
import '@fontsource/jetbrains-mono/latin-400.css';
import './styles/palette.css';
import './styles/base.css';
import './styles/screens.css';
import { createRoot } from 'react-dom/client';
import { createApi } from './api/client';
import { backendConnectionSource } from './api/connection';
import { createNative, findDesktopBridge } from './api/native';
import { App } from './frame/App';

const native = createNative(findDesktopBridge());
const connection = backendConnectionSource(native);
const services = {
  api: createApi(connection.current),
  native,
  connection,
  storage: window.localStorage,
  root: document.documentElement,
};

createRoot(document.getElementById('root')!).render(<App services={services} />);
