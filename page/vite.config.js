import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import fonts from './fonts.js'
import compress from './compress.js'

export default defineConfig({
  // The program serves the page from its own origin; relative asset paths keep
  // the built files independent of where they are mounted.
  base: './',
  plugins: [vue(), fonts({ messages: fileURLToPath(new URL('./i18n', import.meta.url)) }), compress()],
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts stay separate files; nothing is fetched from outside the program.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    setupFiles: ['tests/setup.js'],
  },
})
